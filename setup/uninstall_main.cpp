// SPDX-License-Identifier: GPL-3.0-or-later
// korvanthel-uninstall: removes what the installer made. Started as the installed uninstaller it
// copies itself into the data folder and runs that copy. "/Close" waits until no uninstaller runs
// and ends. "/silent" removes the product without a window (exit status 0 removed, 1 failed,
// 5 not root); the installed uninstaller then waits for its copy and returns its status.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/privileges.h"
#include "setup/installprocess.h"
#include "setup/instancelink.h"
#include "setup/uninstallcopy.h"
#include "setup/uninstallwizard.h"
#include "ui/uistyle.h"
#include "ui/winmsglistutil.h"

namespace {

using namespace korv;
using namespace korv::setup;

int RunSilent() {
  ui::MsgTables().CreateLanguageTables(ui::LanguageResources("setup"), "");
  SetupHooks hooks = DefaultHooks();
  hooks.languageCount = static_cast<int>(ui::MsgTables().Tables().size());
  return RunUninstall(hooks) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool close = argc == 2 && std::strcmp(argv[1], "/Close") == 0;
  const bool silent = argc == 2 && std::strcmp(argv[1], "/silent") == 0;
  if (close) {
    WaitForNoUninstaller([](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
    return 0;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!IsRoot()) {
    if (silent) return 5;
    int r = RerunAsRootThroughPkexec(args);
    std::fprintf(stderr, "korvanthel-uninstall: root rights are needed (start it with pkexec or sudo); error %d\n", r);
    return 5;
  }
  if (RunningFromRegisteredUninstaller()) {
    int status = 0;
    // On failure the wizard runs from the installed file (which then stays behind).
    if (RelaunchWorkingCopy(args, silent, status) == 0) return silent ? status : 0;
  }
  InstanceLock lock;
  if (!lock.Acquire(kUninstallerName)) return silent ? 1 : 0;
  int r;
  if (silent) {
    r = RunSilent();
  } else {
    r = RunUninstallWizard(argc, argv);
  }
  lock.Release();
  // Done: the working copy takes itself and the empty data folder away.
  if (r == 0) RemoveWorkingCopy();
  return r;
}
