// SPDX-License-Identifier: GPL-3.0-or-later
// Names and places of the installed product. Machine paths are absolute paths of the machine
// ("/opt/Korvanthel"); the host path of one is UnderRoot(path), so tests run the installer and
// the uninstaller on a temporary tree (KORVANTHEL_ROOT).
#pragma once
#include <string>

namespace korv::setup {

inline constexpr const char* kProduct = "Korvanthel";
inline constexpr const char* kUninstallerName = "Uninstall";
inline constexpr const char* kInstallTitle = "Korvanthel Install";
inline constexpr const char* kUninstallTitle = "Korvanthel Uninstall";

// Version numbers are major * 10000 + minor * 100 + build.
inline constexpr int kInstallerVersion = 10007;

// Resources carried by the installer.
inline constexpr int kResUninstaller = 21400;
inline constexpr int kResProgram = 21401;
inline constexpr int kResIcon = 21405;  // the menu icon (PNG)

// Registry keys (full paths of the registry file).
inline constexpr const char* kUninstallKey =
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvanthel";
inline constexpr const char* kProductKey = "HKEY_LOCAL_MACHINE\\Software\\NORV\\Korvanthel";
inline constexpr const char* kRunKeyMachine = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunKeyUser = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Machine folders.
inline constexpr const char* kDefaultInstallFolder = "/opt/Korvanthel";
inline constexpr const char* kMenuFolder = "/usr/local/share/applications";
// The menu folder of the Debian package (/usr/local belongs to the local administrator, and the
// desktop's menu caches are triggered on this folder).
inline constexpr const char* kPackageMenuFolder = "/usr/share/applications";
inline constexpr const char* kStartupFolder = "/etc/xdg/autostart";
inline constexpr const char* kPolkitFolder = "/usr/share/polkit-1/actions";
inline constexpr const char* kRuntimeFolder = "/run/Korvanthel";

// "%i.%02i.%02i" of a version number.
std::string VersionText(int version);

// The folder part of a machine path ("/opt/Korvanthel/Uninstall" -> "/opt/Korvanthel").
std::string FolderOf(const std::string& path);

// True for an absolute path without ".", ".." or empty components and without a trailing
// slash (the root "/" excepted).
bool IsNormalisedAbsolute(const std::string& path);

// The installation folder (a machine path): the folder of the registered UninstallString when it
// is an absolute normalised path whose folder exists as a real folder (no symbolic link on the way)
// owned by root and writable by its owner only, up to the root; else kDefaultInstallFolder. A
// registered folder that fails these tests is never used, so a planted registry value cannot
// direct root's writes into a folder another user controls.
std::string InstallFolder();

// The parts of one installation (all machine paths).
struct Places {
  std::string folder;        // installation folder
  std::string program;       // <folder>/Korvanthel
  std::string uninstaller;   // <folder>/Uninstall
  std::string icon;          // <folder>/Korvanthel.png
  std::string menuSubfolder; // <menu>/Korvanthel (an old-style subfolder; removed when empty)
  std::string menuProgram;   // <menu>/Korvanthel-Korvanthel.desktop
  std::string menuUninstall; // <menu>/Korvanthel-Uninstall.desktop
  std::string startupEntry;  // <startup>/Korvanthel.desktop
  std::string policyProgram;    // <polkit>/org.norv.korvanthel.policy
  std::string policyUninstall;  // <polkit>/org.norv.korvanthel.uninstall.policy
};
Places MakePlaces(const std::string& installFolder);

}  // namespace korv::setup
