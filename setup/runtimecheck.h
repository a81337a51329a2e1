// The shared libraries the cloning program needs at run time, tested with dlopen, and the Debian
// packages that carry them.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace korv::setup {

struct RuntimeLibrary {
  const char* soname;   // "libudev.so.1"
  const char* package;  // "libudev1"
};
const std::vector<RuntimeLibrary>& RequiredLibraries();

// The packages whose library cannot be loaded (empty: everything is present). `present` is
// injectable for tests; by default dlopen(soname, RTLD_LAZY).
std::vector<std::string> MissingPackages(const std::function<bool(const char* soname)>& present = {});

// "apt-get install <packages...>" for a message.
std::string InstallCommand(const std::vector<std::string>& packages);

}  // namespace korv::setup
