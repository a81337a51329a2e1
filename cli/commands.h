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
  ProgressMode progress = ProgressMode::Auto;
};

int RunClone(const CloneOptions& options);
int RunInfo(const std::string& source);
int RunImageInfo(const std::string& file);
int RunImageExport(const std::string& file, const std::string& out);

}  // namespace korv::cli
