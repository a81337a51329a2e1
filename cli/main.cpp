// SPDX-License-Identifier: GPL-3.0-or-later
// korvanthel-cli: the command-line front end of the cloning engine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <lzo/lzoconf.h>

#include "cli/commands.h"

namespace {

const char kUsage[] =
    "Usage:\n"
    "  korvanthel-cli clone --source SRC (--target DISK)... [--image OUT.NDM]\n"
    "                       [--skip-partition N]... [--exclude N:PATH]... [--log-dir DIR]\n"
    "                       [--yes] [--progress auto|plain|none] [--no-snapshot] [--verify]\n"
    "                       [--align 1M|4K]\n"
    "  korvanthel-cli info [--json] SRC\n"
    "  korvanthel-cli image info [--json] FILE.NDM\n"
    "  korvanthel-cli image export FILE.NDM OUT\n"
    "  korvanthel-cli list [--all] [--verbose] [--json] [--watch]\n"
    "  korvanthel-cli verify --source SRC (--target DISK | --image FILE.NDM) [--skip-partition N]...\n"
    "                        [--exclude N:PATH]... [--json]\n"
    "  korvanthel-cli image check [--quick] [--json] FILE.NDM\n"
    "  korvanthel-cli image mount FILE.NDM DIR    (DIR/disk.img, read-only; fusermount3 -u DIR)\n"
    "  korvanthel-cli ls [--json] SRC N:\\PATH\n"
    "  korvanthel-cli extract [--streams] SRC N:\\PATH DEST\n"
    "Every command takes --machine FILE (or KORVANTHEL_MACHINE): a simulated machine's disks.\n"
    "  korvanthel-cli --version\n"
    "\n"
    "SRC is a block device, a raw disk image file or a .NDM image. DISK is a block device or an\n"
    "existing regular file used as a whole disk (at most two). N is a 1-based partition number of\n"
    "the source layout; PATH starts with \"\\\" and a folder ends with \"\\\" (2:\\Users\\Public\\).\n"
    "Exit status: 0 success, 1 errors were logged, 2 bad arguments or refused, 3 cancelled.\n";

// A null problem prints the usage text alone, as when no command was given. The status is returned
// so that callers can write "return Usage(...)".
int Usage(const char* problem) {
  if (problem) std::fprintf(stderr, "korvanthel-cli: %s\n\n", problem);
  std::fputs(kUsage, stderr);
  return korv::cli::kExitRefused;
}

// The limit of four digits keeps atoi within range, so accepted values run from 1 to 9999. "0",
// "-1" and "12345" are refused, while "007" gives 7.
bool ParseNumber(const std::string& s, int& out) {
  if (s.empty() || s.size() > 4) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  out = std::atoi(s.c_str());
  return out > 0;
}

int ParseClone(int argc, char** argv) {
  korv::cli::CloneOptions o;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--source") {
      if (!value(o.source)) return Usage("--source needs a value");
    } else if (a == "--target") {
      if (!value(v)) return Usage("--target needs a value");
      o.targets.push_back(v);
    } else if (a == "--image") {
      if (!value(o.image)) return Usage("--image needs a value");
    } else if (a == "--skip-partition") {
      int n = 0;
      if (!value(v) || !ParseNumber(v, n)) return Usage("--skip-partition needs a partition number (1, 2, ...)");
      o.skipPartitions.push_back(n);
    } else if (a == "--exclude") {
      if (!value(v)) return Usage("--exclude needs N:PATH");
      size_t colon = v.find(':');
      int n = 0;
      if (colon == std::string::npos || !ParseNumber(v.substr(0, colon), n) || colon + 1 >= v.size() ||
          v[colon + 1] != '\\')
        return Usage("--exclude takes N:PATH with PATH starting with \"\\\" (e.g. 2:\\Users\\Public\\Videos\\)");
      o.excludes.emplace_back(n, v.substr(colon + 1));
    } else if (a == "--log-dir") {
      if (!value(o.logDir)) return Usage("--log-dir needs a value");
    } else if (a == "--yes") {
      o.yes = true;
    } else if (a == "--no-snapshot") {
      o.noSnapshot = true;
    } else if (a == "--verify") {
      o.verify = true;
    } else if (a == "--align") {
      if (!value(v) || (v != "1M" && v != "4K")) return Usage("--align needs 1M or 4K");
      o.alignBytes = v == "1M" ? 1048576 : 4096;
    } else if (a == "--progress") {
      if (!value(v)) return Usage("--progress needs auto, plain or none");
      if (v == "auto")
        o.progress = korv::cli::ProgressMode::Auto;
      else if (v == "plain")
        o.progress = korv::cli::ProgressMode::Plain;
      else if (v == "none")
        o.progress = korv::cli::ProgressMode::None;
      else
        return Usage("--progress needs auto, plain or none");
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (o.source.empty()) return Usage("clone needs --source");
  if (o.targets.empty() && o.image.empty()) return Usage("clone needs a --target or an --image");
  if (o.targets.size() > 2) return Usage("at most two --target disks");
  return korv::cli::RunClone(o);
}

}  // namespace

int main(int argc, char** argv) {
  // --machine FILE may stand anywhere; it names the simulated machine for every command.
  int kept = 1;
  // argv is compacted in place; kept never passes i, so no unread word is overwritten. With
  // "--machine FILE list --all" after the program name, argc drops from 5 to 3 and argv[1] becomes
  // "list".
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--machine") == 0) {
      if (i + 1 >= argc) return Usage("--machine needs a file");
      // The last argument 1 makes the option override a value already in the environment; if the
      // option is repeated, the last file wins.
      setenv("KORVANTHEL_MACHINE", argv[++i], 1);
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  // Restores the rule that argv ends with a null pointer, for the commands that are given argv.
  argv[argc] = nullptr;
  if (argc < 2) return Usage(nullptr);
  std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    // Help that was asked for goes to standard output with status 0, unlike the same text from
    // Usage.
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "--version" || cmd == "version") {
    if (argc != 2) return Usage((cmd + " takes no arguments").c_str());
    std::printf("korvanthel-cli %s\nLZO %s\n", KORV_VERSION, lzo_version_string());
    return 0;
  }
  if (cmd == "clone") return ParseClone(argc, argv);
  if (cmd == "verify") return korv::cli::VerifyMain(argc, argv);
  if (cmd == "ls") return korv::cli::LsMain(argc, argv);
  if (cmd == "extract") return korv::cli::ExtractMain(argc, argv);
  if (cmd == "list") {
    korv::cli::ListOptions o;
    for (int i = 2; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--all") o.all = true;
      else if (a == "--verbose") o.verbose = true;
      else if (a == "--json") o.json = true;
      else if (a == "--watch") o.watch = true;
      else return Usage(("unknown option " + a).c_str());
    }
    return korv::cli::RunList(o);
  }
  if (cmd == "info") {
    // --json counts only directly after "info". With it argc must be 4 and the source is argv[3];
    // without it argc must be 3 and the source is argv[2].
    const bool json = argc >= 3 && std::strcmp(argv[2], "--json") == 0;
    if (argc != 3 + (json ? 1 : 0)) return Usage("info takes [--json] and one source");
    return korv::cli::RunInfo(argv[json ? 3 : 2], json);
  }
  if (cmd == "image") {
    if (argc >= 3 && std::strcmp(argv[2], "info") == 0) {
      // The same scheme one word further on: with --json argc is 5 and the file is argv[4],
      // otherwise 4 and argv[3].
      const bool json = argc >= 4 && std::strcmp(argv[3], "--json") == 0;
      if (argc != 4 + (json ? 1 : 0)) return Usage("image info takes [--json] and one file");
      return korv::cli::RunImageInfo(argv[json ? 4 : 3], json);
    }
    if (argc >= 3 && std::strcmp(argv[2], "export") == 0) {
      if (argc != 5) return Usage("image export takes an image and an output file");
      return korv::cli::RunImageExport(argv[3], argv[4]);
    }
    // 3 is the index of the first word after the subcommand.
    if (argc >= 3 && std::strcmp(argv[2], "check") == 0) return korv::cli::ImageCheckMain(argc, argv, 3);
    if (argc >= 3 && std::strcmp(argv[2], "mount") == 0) return korv::cli::ImageMountMain(argc, argv, 3);
    return Usage("image takes info, export, check or mount");
  }
  return Usage(("unknown command " + cmd).c_str());
}
