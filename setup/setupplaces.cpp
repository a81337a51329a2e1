// SPDX-License-Identifier: GPL-3.0-or-later
#include "setup/setupplaces.h"

#include <cstdio>

#include "platform/datafolder.h"
#include "platform/registryfile.h"
#include "platform/rootprefix.h"

namespace korv::setup {

// Derives the product's names and paths from a few constants and the registered uninstaller. The
// installation folder comes from the registry value when its path and folder pass the checks,
// otherwise from the default. That folder then feeds the list of places, while the menu, startup
// and policy paths in the list do not depend on it.
std::string VersionText(int version) {
  char text[32];
  // For 10007 the parts are 1, 100 % 100 = 0 and 7, giving "1.00.07".
  std::snprintf(text, sizeof text, "%i.%02i.%02i", version / 10000, version / 100 % 100, version % 100);
  return text;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsNormalisedAbsolute(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  // Control characters such as a line break are refused. The unsigned type keeps UTF-8 bytes from
  // 0x80 up from comparing as negative and being refused too.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string InstallFolder() {
  std::string uninstaller;
  if (RegReadString(kUninstallKey, "UninstallString", uninstaller) == 0 && IsNormalisedAbsolute(uninstaller)) {
    std::string folder = FolderOf(uninstaller);
    // An uninstaller registered as "/Uninstall" has the folder "/", which is refused in favour of
    // the default.
    if (folder != "/" && IsNormalisedAbsolute(folder) && CheckTrustedFolder(UnderRoot(folder)) == 0) return folder;
  }
  return kDefaultInstallFolder;
}

// Paths are joined as plain text, so installFolder must have no trailing slash.
Places MakePlaces(const std::string& installFolder) {
  Places p;
  p.folder = installFolder;
  p.program = installFolder + "/" + kProduct;
  p.uninstaller = installFolder + "/" + kUninstallerName;
  p.icon = installFolder + "/" + kProduct + ".png";
  p.menuSubfolder = std::string(kMenuFolder) + "/" + kProduct;
  p.menuProgram = std::string(kMenuFolder) + "/" + kProduct + "-" + kProduct + ".desktop";
  p.menuUninstall = std::string(kMenuFolder) + "/" + kProduct + "-" + kUninstallerName + ".desktop";
  p.startupEntry = std::string(kStartupFolder) + "/" + kProduct + ".desktop";
  p.policyProgram = std::string(kPolkitFolder) + "/org.norv.korvanthel.policy";
  p.policyUninstall = std::string(kPolkitFolder) + "/org.norv.korvanthel.uninstall.policy";
  return p;
}

}  // namespace korv::setup
