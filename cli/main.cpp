// korvanthel-cli: the command-line front end of the cloning engine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/commands.h"

namespace {

const char kUsage[] =
    "Usage:\n"
    "  korvanthel-cli clone --source SRC (--target DISK)... [--image OUT.NDM]\n"
    "                       [--skip-partition N]... [--exclude N:PATH]... [--log-dir DIR]\n"
    "                       [--yes] [--progress auto|plain|none]\n"
    "  korvanthel-cli info SRC\n"
    "  korvanthel-cli image info FILE.NDM\n"
    "  korvanthel-cli image export FILE.NDM OUT\n"
    "\n"
    "SRC is a block device, a raw disk image file or a .NDM image. DISK is a block device or an\n"
    "existing regular file used as a whole disk (at most two). N is a 1-based partition number of\n"
    "the source layout; PATH starts with \"\\\" and a folder ends with \"\\\" (2:\\Users\\Public\\).\n"
    "Exit status: 0 success, 1 errors were logged, 2 bad arguments or refused, 3 cancelled.\n";

int Usage(const char* problem) {
  if (problem) std::fprintf(stderr, "korvanthel-cli: %s\n\n", problem);
  std::fputs(kUsage, stderr);
  return korv::cli::kExitRefused;
}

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
  if (argc < 2) return Usage(nullptr);
  std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "clone") return ParseClone(argc, argv);
  if (cmd == "info") {
    if (argc != 3) return Usage("info takes one source");
    return korv::cli::RunInfo(argv[2]);
  }
  if (cmd == "image") {
    if (argc >= 3 && std::strcmp(argv[2], "info") == 0) {
      if (argc != 4) return Usage("image info takes one file");
      return korv::cli::RunImageInfo(argv[3]);
    }
    if (argc >= 3 && std::strcmp(argv[2], "export") == 0) {
      if (argc != 5) return Usage("image export takes an image and an output file");
      return korv::cli::RunImageExport(argv[3], argv[4]);
    }
    return Usage("image takes info or export");
  }
  return Usage(("unknown command " + cmd).c_str());
}
