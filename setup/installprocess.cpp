// SPDX-License-Identifier: GPL-3.0-or-later
#include "setup/installprocess.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/datafolder.h"
#include "platform/errors.h"
#include "platform/registryfile.h"
#include "platform/resources.h"
#include "platform/rootprefix.h"
#include "platform/settingsfile.h"
#include "setup/instancelink.h"

#ifndef KORV_PUBLISHER
// Installs, stages and removes the program as a fixed row of steps, each preceded by a cancel test
// and many followed by a progress percentage. RunInstall closes the running program, clears the
// old shortcuts and binaries, then writes the uninstaller, its registry values, the program and
// the menu entries; with the staging option it only builds the package tree. RunUninstall takes
// the same places apart. SetupHooks carries the cancel flag, the progress callback and the
// environment lookups through all of them. The first non-zero code ends a run, and nothing already
// done is rolled back.
#define KORV_PUBLISHER "NORV"
#endif

namespace korv::setup {

namespace {

// One run's step sequence: the cancel test before a step, the progress report after it.
class Steps {
 public:
  explicit Steps(SetupHooks& hooks) : hooks_(hooks) {}
  // Without a cancel flag the run cannot be cancelled. Relaxed order is enough because the flag
  // guards no other data.
  bool Cancelled() const { return hooks_.cancel && hooks_.cancel->load(std::memory_order_relaxed); }
  void Report(int percent) {
    if (hooks_.progress) hooks_.progress(percent);
  }

 private:
  SetupHooks& hooks_;
};

// Returns from the enclosing function on a cancel or a non-zero result, so it needs a local named
// steps and an int return type. The do-while makes it a single statement, usable under an if
// without braces.
#define KORV_STEP(expr)                    \
  do {                                     \
    if (steps.Cancelled()) return kCancelled; \
    if (int r_ = (expr); r_ != 0) return r_; \
  } while (0)

// Waits until the cloning program is gone, reporting 0, 1, ... 5 per attempt.
int CloseProgramStep(Steps& steps, SetupHooks& hooks) {
  int attempt = 0;
  // There is no limit on attempts: the loop ends when the program is gone or the user cancels. The
  // reported value stays at 5 from the sixth failed attempt on.
  for (;;) {
    if (steps.Cancelled()) return kCancelled;
    if (CloseRunningProgram(hooks.programSocket, hooks.pump, hooks.sleep)) break;
    steps.Report(attempt < 5 ? attempt : 5);
    ++attempt;
  }
  steps.Report(5);
  return 0;
}

// Only moves the progress display, one percent per language up to maxSteps. With first 55,
// maxSteps 10, last 65 and three languages it reports 55, 56, 57, 58 and then 65.
int LanguageSteps(Steps& steps, int first, int maxSteps, int last, int count) {
  if (steps.Cancelled()) return kCancelled;
  steps.Report(first);
  for (int i = 0; i < count && i < maxSteps; ++i) {
    if (steps.Cancelled()) return kCancelled;
    steps.Report(first + i + 1);
  }
  if (steps.Cancelled()) return kCancelled;
  steps.Report(last);
  return 0;
}

uint64_t ResourceSize(int id) {
  auto r = LoadBinResource(id);
  return r ? r->size() : 0;
}

// Code 2 means not found, which counts as success here, so removal can be repeated.
int RemoveKeyIfPresent(const char* key) {
  int r = RegDeleteKey(key);
  return r == 2 ? 0 : r;
}

int SetFolderMode(const std::string& folder) {
  // chmod sets the bits exactly, while a mode given when a folder is created is cut down by the
  // umask.
  return ::chmod(UnderRoot(folder).c_str(), kFolderMode) == 0 ? 0 : LastErrorCode();
}

// Removes the shortcuts of an installation: desktop (a), startup (a+1), the two menu entries
// (a+2, a+3), the old-style menu subfolder (a+4), then a+5.
int RemoveShortcuts(Steps& steps, SetupHooks& hooks, const Places& p, int a) {
  // Without the hook an empty UserDesktop is passed on. RunInstall calls this with a = 30 and
  // RunUninstall with a = 40, so the steps report 30 to 35 or 40 to 45.
  UserDesktop desktop = hooks.userDesktop ? hooks.userDesktop() : UserDesktop{};
  KORV_STEP(RemoveUserDesktopFile(desktop, kProduct));
  steps.Report(a);
  KORV_STEP(DeleteFileIfPresent(p.startupEntry));
  steps.Report(a + 1);
  KORV_STEP(DeleteFileIfPresent(p.menuProgram));
  steps.Report(a + 2);
  KORV_STEP(DeleteFileIfPresent(p.menuUninstall));
  steps.Report(a + 3);
  KORV_STEP(RemoveProductFolder(p.menuSubfolder));
  steps.Report(a + 4);
  if (steps.Cancelled()) return kCancelled;
  steps.Report(a + 5);
  return 0;
}

int WriteUninstallValues(const Places& p) {
  // The registry file's folder is made here with its explicit mode, whatever the umask.
  int r = MakeSystemFolder(FolderOf(StripRoot(RegistryFilePath())));
  // The installed version, read by the next installer's replace question. Written before the
  // uninstall key is made again, so that a repeated install leaves the file byte for byte as it was.
  if (r == 0) r = RegWriteValue(kProductKey, "Version", RegValue::Dword(kInstallerVersion));
  // Starting from an empty key drops values of an earlier install that are not written this time,
  // such as EstimatedSize when the size is 0.
  if (r == 0) r = DeleteUninstallKey(kProduct);
  if (r != 0) return r;
  struct Item {
    const char* name;
    RegValue value;
  };
  // EstimatedSize is kept in kilobytes, rounded down: 1500000 bytes become 1464. A missing
  // resource counts as 0 bytes.
  const uint64_t size = (ResourceSize(kResProgram) + ResourceSize(kResUninstaller)) / 1024;
  // The version number packs its parts in pairs of decimal digits: 10203 would give major 1 and
  // minor 2.
  std::vector<Item> items = {
      {"DisplayName", RegValue::Sz(kProduct)},
      {"UninstallString", RegValue::Sz(p.uninstaller)},
      {"DisplayIcon", RegValue::Sz(p.program)},
      {"Publisher", RegValue::Sz(KORV_PUBLISHER)},
      {"DisplayVersion", RegValue::Sz(VersionText(kInstallerVersion))},
      {"VersionMajor", RegValue::Dword(kInstallerVersion / 10000)},
      {"VersionMinor", RegValue::Dword(kInstallerVersion / 100 % 100)},
  };
  if (size != 0) items.push_back({"EstimatedSize", RegValue::Dword(static_cast<uint32_t>(size))});
  items.push_back({"NoModify", RegValue::Dword(1)});
  items.push_back({"NoRepair", RegValue::Dword(1)});
  for (const Item& item : items) {
    r = RegWriteValue(kUninstallKey, item.name, item.value);
    if (r != 0) return r;
  }
  return 0;
}

int Sleep(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return 0;
}

}  // namespace

// Fills in the sleep, the desktop lookup and the program's socket; the caller adds what else it
// wants, as the silent install does with languageCount.
SetupHooks DefaultHooks() {
  SetupHooks h;
  h.sleep = [](int ms) { Sleep(ms); };
  h.userDesktop = ResolveUserDesktop;
  h.programSocket = InstanceSocketPath(kProduct);
  return h;
}

std::string ProgramMenuEntry(const Places& p) {
  return DesktopEntryText(kProduct, "Clone disks and disk images", p.program, p.icon);
}
std::string UninstallMenuEntry(const Places& p) {
  return DesktopEntryText(std::string("Uninstall ") + kProduct, "Remove Korvanthel from this computer",
                          p.uninstaller, p.icon);
}
std::string ProgramPolicy(const Places& p) { return PolicyText("org.norv.korvanthel", kProduct, p.program); }
std::string UninstallPolicy(const Places& p) {
  return PolicyText("org.norv.korvanthel.uninstall", std::string("Uninstall ") + kProduct, p.uninstaller);
}

// Writes the machine-wide key only, whereas DeleteRunValue clears the user's key as well.
int SetRunValue(const std::string& name, const std::string& command) {
  return RegWriteValue(kRunKeyMachine, name, RegValue::Sz(command));
}

int DeleteRunValue(const std::string& name) {
  // A value missing from one key (code 2) must not keep the other key from being cleared; any
  // other error stops at once.
  for (const char* key : {kRunKeyMachine, kRunKeyUser}) {
    int r = RegDeleteValue(key, name);
    if (r != 0 && r != 2) return r;
  }
  return 0;
}

int DeleteUninstallKey(const std::string& name) {
  int r = RegDeleteKey(std::string("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + name);
  return r == 2 ? 0 : r;
}

// Returns 0 when the version cannot be read, so a caller cannot tell a missing value from a failed
// read.
int ReadInstalledVersion() {
  uint32_t v = 0;
  return RegReadDword(kProductKey, "Version", v) == 0 ? static_cast<int>(v) : 0;
}

// The package's tree: the program with its icon, menu entry and polkit action.
int StageInstall(SetupHooks& hooks) {
  Steps steps(hooks);
  // Uses the default folder, not InstallFolder() as a real install does, and replaces the menu
  // path with the package's own.
  Places p = MakePlaces(kDefaultInstallFolder);
  p.menuProgram = std::string(kPackageMenuFolder) + "/" + kProduct + "-" + kProduct + ".desktop";
  KORV_STEP(MakeSystemFolder(p.folder));
  KORV_STEP(WriteResourceFile(kResIcon, p.icon, kDataMode));
  steps.Report(50);
  KORV_STEP(WriteResourceFile(kResProgram, p.program, kProgramMode));
  KORV_STEP(WriteSystemFile(p.policyProgram, ProgramPolicy(p), kDataMode));
  steps.Report(90);
  KORV_STEP(WriteSystemFile(p.menuProgram, ProgramMenuEntry(p), kDataMode));
  steps.Report(99);
  return 0;
}

int RunInstall(const InstallOptions& options, SetupHooks& hooks) {
  // Clears a cancel left from an earlier run; one set before this call is therefore lost.
  if (hooks.cancel) hooks.cancel->store(false, std::memory_order_relaxed);
  if (options.staging) return StageInstall(hooks);
  Steps steps(hooks);
  const Places p = MakePlaces(InstallFolder());

  // CloseProgramStep and RemoveShortcuts test for a cancel themselves, so they are called without
  // KORV_STEP.
  if (int r = CloseProgramStep(steps, hooks); r != 0) return r;
  if (int r = RemoveShortcuts(steps, hooks, p, 30); r != 0) return r;
  KORV_STEP(DeleteFileIfPresent(p.uninstaller));
  steps.Report(40);
  KORV_STEP(DeleteFileIfPresent(p.program));
  steps.Report(45);
  KORV_STEP(MakeSystemFolder(p.folder));
  // The folder may have existed with other bits; programs live in a folder only root can change.
  KORV_STEP(SetFolderMode(p.folder));
  KORV_STEP(WriteResourceFile(kResUninstaller, p.uninstaller, kProgramMode));
  KORV_STEP(WriteResourceFile(kResIcon, p.icon, kDataMode));
  KORV_STEP(WriteSystemFile(p.policyUninstall, UninstallPolicy(p), kDataMode));
  steps.Report(50);
  // The uninstaller is registered before the program is written, so an install that stops after
  // this step already has its uninstall entry.
  KORV_STEP(WriteUninstallValues(p));
  steps.Report(51);
  KORV_STEP(WriteSystemFile(p.menuUninstall, UninstallMenuEntry(p), kDataMode));
  steps.Report(52);
  if (int r = LanguageSteps(steps, 55, 10, 65, hooks.languageCount); r != 0) return r;
  KORV_STEP(WriteResourceFile(kResProgram, p.program, kProgramMode));
  KORV_STEP(WriteSystemFile(p.policyProgram, ProgramPolicy(p), kDataMode));
  steps.Report(90);
  // Follows the program file, so the menu does not offer a program that is not there yet.
  KORV_STEP(WriteSystemFile(p.menuProgram, ProgramMenuEntry(p), kDataMode));
  steps.Report(92);
  if (options.desktopShortcut) {
    UserDesktop desktop = hooks.userDesktop ? hooks.userDesktop() : UserDesktop{};
    // Without an invoking user (root's own session, silent mode from a service) there is no
    // desktop to put the shortcut on: the step is skipped.
    if (desktop.usable) KORV_STEP(WriteUserDesktopFile(desktop, kProduct, ProgramMenuEntry(p)));
  }
  if (steps.Cancelled()) return kCancelled;
  steps.Report(94);
  // Done whatever the option says: together with the startup entry removed earlier, this turns
  // auto-launch off when a reinstall does not ask for it.
  KORV_STEP(DeleteRunValue(kProduct));
  steps.Report(95);
  if (options.autoLaunch) {
    // The quotes keep a program path with spaces together as one command.
    KORV_STEP(SetRunValue(kProduct, "\"" + p.program + "\""));
    KORV_STEP(WriteSystemFile(p.startupEntry, ProgramMenuEntry(p), kDataMode));
  }
  if (steps.Cancelled()) return kCancelled;
  steps.Report(99);
  return 0;
}

int RunUninstall(SetupHooks& hooks) {
  if (hooks.cancel) hooks.cancel->store(false, std::memory_order_relaxed);
  Steps steps(hooks);
  const Places p = MakePlaces(InstallFolder());

  if (int r = CloseProgramStep(steps, hooks); r != 0) return r;
  KORV_STEP(DeleteRunValue(kProduct));
  steps.Report(31);
  if (int r = RemoveShortcuts(steps, hooks, p, 40); r != 0) return r;
  KORV_STEP(DeleteFileIfPresent(p.program));
  KORV_STEP(DeleteFileIfPresent(p.policyProgram));
  steps.Report(50);
  if (int r = LanguageSteps(steps, 60, 3, 63, hooks.languageCount); r != 0) return r;
  KORV_STEP(DeleteFileIfPresent(p.uninstaller));
  KORV_STEP(DeleteFileIfPresent(p.policyUninstall));
  KORV_STEP(DeleteFileIfPresent(p.icon));
  steps.Report(70);
  // Comes after the program, the uninstaller and the icon have been deleted.
  KORV_STEP(RemoveProductFolder(p.folder));
  // From here on ReadInstalledVersion returns 0, so a later installer finds no earlier version.
  KORV_STEP(RemoveKeyIfPresent(kProductKey));
  steps.Report(80);
  KORV_STEP(DeleteUninstallKey(kProduct));
  steps.Report(85);
  // The settings path carries the root prefix; it is stripped because the file helpers here are
  // given machine paths, like those in Places.
  KORV_STEP(DeleteFileIfPresent(StripRoot(GetSettingsPath())));
  steps.Report(90);
  if (steps.Cancelled()) return kCancelled;
  steps.Report(92);  // desktop environments watch their folders themselves
  if (steps.Cancelled()) return kCancelled;
  steps.Report(96);
  return 0;
}

}  // namespace korv::setup
