// SPDX-License-Identifier: GPL-3.0-or-later
#include "setup/runtimecheck.h"

#include <dlfcn.h>

#include <fstream>
#include <sstream>

#include "platform/rootprefix.h"

namespace korv::setup {

// Works out which Debian packages are still needed for the required shared libraries, and whether
// the product itself is installed as a Debian package. The library table is walked in order, an
// entry that fails its test adds its package name, and the resulting list can be turned into an
// apt-get command. The separate package query reads the status file into one string and hands it
// to a parser that never touches the disk.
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
      // Kept mapped after dlclose: what a library allocates while it loads stays reachable
      // instead of turning into leaks of an unloaded module.
      void* h = ::dlopen(lib.soname, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
      // Loading also resolves the library's own dependencies, so a library that exists but lacks
      // one of them counts as missing.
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

bool DebianPackageInstalled(const std::string& statusText, const std::string& package) {
  // Stanzas are separated by empty lines; "Status: <want> <flag> <state>".
  std::istringstream in(statusText);
  std::string line;
  bool ours = false;
  std::string state;
  // The state is the third word: "install ok installed" passes, "deinstall ok config-files" does
  // not. A stanza without a Status line leaves it empty and fails too.
  auto decide = [&]() { return ours && !state.empty() && state != "not-installed" && state != "config-files"; };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (decide()) return true;
      ours = false;
      state.clear();
      continue;
    }
    if (line.rfind("Package:", 0) == 0) {
      std::string name = line.substr(8);
      name.erase(0, name.find_first_not_of(" \t"));
      name.erase(name.find_last_not_of(" \t") + 1);
      ours = name == package;
    } else if (line.rfind("Status:", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string want, flag;
      words >> want >> flag >> state;
    }
  }
  // The text may end without an empty line, so the last stanza is judged here.
  return decide();
}

bool ProductPackageInstalled() {
  std::ifstream f(UnderRoot(kDpkgStatusFile), std::ios::binary);
  if (!f) return false;
  std::ostringstream text;
  text << f.rdbuf();
  return DebianPackageInstalled(text.str(), kDebianPackage);
}

}  // namespace korv::setup
