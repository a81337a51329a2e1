// SPDX-License-Identifier: GPL-3.0-or-later
// The commands of korvanthel-cli. Each returns the process exit status:
// 0 no error line, 1 error lines logged, 2 bad arguments or refused before anything was written,
// 3 cancelled.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "cli/progress.h"

namespace korv::cli {

constexpr int kExitOk = 0;
constexpr int kExitErrors = 1;
constexpr int kExitRefused = 2;
constexpr int kExitCancelled = 3;

struct CloneOptions {
  std::string source;
  std::vector<std::string> targets;
  std::string image;
  std::vector<int> skipPartitions;                        // 1-based
  std::vector<std::pair<int, std::string>> excludes;      // partition, "\path" (folders end in "\")
  std::string logDir;
  bool yes = false;
  bool noSnapshot = false;  // read the source volumes directly, without the snapshot server
  bool verify = false;      // read every copy back and compare it with the source after the copy
  uint64_t alignBytes = 0;  // --align: target partitions start on multiples of this (0: packed)
  ProgressMode progress = ProgressMode::Auto;
};

struct ListOptions {
  bool all = false;      // also refused disks and the block devices that are not disks
  bool verbose = false;  // bridge, ATA route, serial, firmware
  bool json = false;
  bool watch = false;    // follow arrivals and removals until SIGINT/SIGTERM
};

int RunClone(const CloneOptions& options);
// The disks the program offers; a machine file named by KORVANTHEL_MACHINE replaces the machine's.
int RunList(const ListOptions& options);
// json: one JSON object (schema 1, see README.md) instead of the text table.
int RunInfo(const std::string& source, bool json = false);
int RunImageInfo(const std::string& file, bool json = false);
int RunImageExport(const std::string& file, const std::string& out);
// verify, image check, ls and extract parse their own arguments (argv[1] is the command).
int VerifyMain(int argc, char** argv);
// `first`: index of the first argument after "image check".
int ImageCheckMain(int argc, char** argv, int first);
// image mount FILE.NDM DIR [--foreground]: DIR/disk.img through FUSE until fusermount3 -u DIR.
int ImageMountMain(int argc, char** argv, int first);
int LsMain(int argc, char** argv);
int ExtractMain(int argc, char** argv);

}  // namespace korv::cli
