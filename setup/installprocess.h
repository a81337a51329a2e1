// SPDX-License-Identifier: GPL-3.0-or-later
// The install and uninstall steps. Both run on the caller's thread, report progress in percent
// after each step and test the cancel flag before each step; a set flag ends the run with 1223.
// Nothing is undone on cancel or error: the steps done so far stay done, and a new run repeats
// every step.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "setup/setupfiles.h"
#include "setup/setupplaces.h"

namespace korv::setup {

inline constexpr int kCancelled = 1223;

struct SetupHooks {
  std::function<void(int percent)> progress;  // after each step; the window pumps its events here
  std::atomic<bool>* cancel = nullptr;        // set by the Cancel button; cleared at the start
  std::function<void()> pump;                 // pending window messages while waiting
  std::function<void(int ms)> sleep;          // the wait between close attempts
  std::function<UserDesktop()> userDesktop;   // where a desktop shortcut goes (ResolveUserDesktop)
  int languageCount = 0;                      // loaded language tables (one step each)
  std::string programSocket;                  // the cloning program's socket (InstanceSocketPath)
};
// Hooks for the real machine: no progress, a 50 ms sleep, the invoking user's desktop.
SetupHooks DefaultHooks();

struct InstallOptions {
  bool desktopShortcut = true;
  bool autoLaunch = false;
  // Staging for a package: only the program, its icon, menu entry and polkit action are written
  // into the root (no close request, no registry, no uninstaller, no desktop shortcut).
  bool staging = false;
};

// Runs the install steps; 0, 1223, or the failing step's error code.
int RunInstall(const InstallOptions& options, SetupHooks& hooks);
// The "Version" value of the product key; 0 when missing or not a DWORD.
int ReadInstalledVersion();
// Runs the uninstall steps; same codes.
int RunUninstall(SetupHooks& hooks);

// The "Uninstall" value's registry write and delete of the Run keys.
int SetRunValue(const std::string& name, const std::string& command);
int DeleteRunValue(const std::string& name);
// Deletes the uninstall key of `name` with its subkeys; a missing key is no error.
int DeleteUninstallKey(const std::string& name);

// The file texts the steps write (for the tests' manifests too).
std::string ProgramMenuEntry(const Places& p);
std::string UninstallMenuEntry(const Places& p);
std::string ProgramPolicy(const Places& p);
std::string UninstallPolicy(const Places& p);

}  // namespace korv::setup
