#include "setup/runtimecheck.h"

#include <dlfcn.h>

namespace korv::setup {

const std::vector<RuntimeLibrary>& RequiredLibraries() {
  static const std::vector<RuntimeLibrary> libs = {
      {"libQt6Core.so.6", "libqt6core6"},
      {"libQt6Gui.so.6", "libqt6gui6"},
      {"libQt6Widgets.so.6", "libqt6widgets6"},
      {"libudev.so.1", "libudev1"},
      {"liblzo2.so.2", "liblzo2-2"},
  };
  return libs;
}

std::vector<std::string> MissingPackages(const std::function<bool(const char* soname)>& present) {
  std::vector<std::string> missing;
  for (const RuntimeLibrary& lib : RequiredLibraries()) {
    bool ok;
    if (present) {
      ok = present(lib.soname);
    } else {
      void* h = ::dlopen(lib.soname, RTLD_LAZY | RTLD_LOCAL);
      ok = h != nullptr;
      if (h) ::dlclose(h);
    }
    if (!ok) missing.push_back(lib.package);
  }
  return missing;
}

std::string InstallCommand(const std::vector<std::string>& packages) {
  std::string cmd = "apt-get install";
  for (const std::string& p : packages) cmd += " " + p;
  return cmd;
}

}  // namespace korv::setup
