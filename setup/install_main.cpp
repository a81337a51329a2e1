// SPDX-License-Identifier: GPL-3.0-or-later
// korvanthel-install: installs the cloning program and the uninstaller. With the single argument
// "/silent" it installs without a window and without questions (desktop shortcut on, auto-launch
// off) and reports only through its exit status: 0 installed, 1 failed or cancelled, 2 an
// unsupported system or missing libraries, 3 the product's Debian package is installed (its files
// belong to the package manager), 5 not root. The silent mode creates no QApplication,
// so it needs no display. "/stage DIR" (for packaging) writes the program, its icon, menu entry and
// polkit action into DIR and nothing else.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/osinfo.h"
#include "platform/privileges.h"
#include "setup/installprocess.h"
#include "setup/installwizard.h"
#include "setup/instancelink.h"
#include "setup/runtimecheck.h"
#include "ui/uistyle.h"
#include "ui/winmsglistutil.h"

namespace {

using namespace korv;
using namespace korv::setup;

int RunSilent() {
  if (!IsSupportedSystem() || !MissingPackages().empty()) return 2;
  if (ProductPackageInstalled()) return 3;
  ui::MsgTables().CreateLanguageTables(ui::LanguageResources("setup"), "");
  SetupHooks hooks = DefaultHooks();
  hooks.languageCount = static_cast<int>(ui::MsgTables().Tables().size());
  InstallOptions options;
  options.desktopShortcut = true;
  options.autoLaunch = false;
  return RunInstall(options, hooks) == 0 ? 0 : 1;
}

}  // namespace

// "/stage DIR": writes the package tree of the program into DIR (an existing folder).
int RunStage(const char* dir) {
  if (dir[0] != '/' || ::setenv("KORVANTHEL_ROOT", dir, 1) != 0) return 2;
  SetupHooks hooks = DefaultHooks();
  InstallOptions options;
  options.staging = true;
  return RunInstall(options, hooks) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "/stage") == 0) return RunStage(argv[2]);
  const bool silent = argc == 2 && std::strcmp(argv[1], "/silent") == 0;
  if (!IsRoot()) {
    if (silent) return 5;
    std::vector<std::string> args(argv + 1, argv + argc);
    int r = RerunAsRootThroughPkexec(args);
    std::fprintf(stderr, "korvanthel-install: root rights are needed (start it with pkexec or sudo); error %d\n", r);
    return 5;
  }
  InstanceLock lock;
  if (!lock.Acquire(kInstallTitle)) return silent ? 1 : 0;  // another installer runs
  if (silent) return RunSilent();
  return RunInstallWizard(argc, argv);
}
