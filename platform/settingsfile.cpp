// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/settingsfile.h"

#include "platform/atomicfile.h"
#include "platform/inifile.h"

namespace korv {

// Reads and writes single settings in a product's INI file, whose path comes from the data folder
// and the product name. Each call loads the file again, so no state is shared between calls. A
// write loads, compares, sets, checks the folder and then saves; WriteLanguage makes the folders
// first.
std::string GetSettingsPath(std::string_view product) {
  return GetDataFolder(product) + "/" + std::string(product) + ".ini";
}

std::string ReadIniString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view def) {
  if (key.empty()) return std::string(def);
  IniFile ini;
  if (ini.Load(path) != 0) return std::string(def);
  return ini.Value(section, key, def);
}

bool WriteIniString(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view value) {
  IniFile ini;
  int r = ini.Load(path);
  // Code 2, an absent file, starts an empty one; after other errors a save could lose existing
  // settings.
  if (r != 0 && r != 2) return false;
  // A missing key reads as "", so writing "" to it succeeds without creating it.
  if (ini.Value(section, key, "") == value) return true;
  if (!ini.Set(section, key, value)) return false;
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || CheckTrustedFolder(slash == 0 ? "/" : path.substr(0, slash)) != 0) return false;
  return ini.Save(path, 0644) == 0;
}

std::string ReadLanguage(std::string_view product) {
  return ReadIniString(GetSettingsPath(product), "Display", "Lang", "");
}

bool WriteLanguage(std::string_view code, std::string_view product) {
  // An empty code keeps the stored language and counts as success.
  if (code.empty()) return true;
  if (MakeDataFolders(product) != 0) return false;
  return WriteIniString(GetSettingsPath(product), "Display", "Lang", code);
}

std::string ReadSourcePreference() { return ReadIniString(GetSettingsPath(), "ORUK", "Source", ""); }

}  // namespace korv
