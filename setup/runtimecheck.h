// SPDX-License-Identifier: GPL-3.0-or-later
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

// The product's Debian package and the package manager's status file (a machine path).
inline constexpr const char* kDebianPackage = "korvanthel";
inline constexpr const char* kDpkgStatusFile = "/var/lib/dpkg/status";

// True when the status file text lists `package` with files on the system: any state but
// "not-installed" and "config-files" (the package's files then belong to the package manager).
bool DebianPackageInstalled(const std::string& statusText, const std::string& package);
// The same for the product's package in "${ROOT}/var/lib/dpkg/status"; false without that file.
bool ProductPackageInstalled();

}  // namespace korv::setup
