// SPDX-License-Identifier: GPL-3.0-or-later
// The uninstaller's working copy: so that the installation folder, which holds the uninstaller,
// can be removed, the installed uninstaller copies itself into the product's data folder and runs
// from there. The working copy removes itself and the data folder (when empty) at the end.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace korv::setup {

// "/var/lib/NORV/Korvanthel/Uninstall" (machine path).
std::string WorkingCopyPath();
// True when the running program is the uninstaller registered under the uninstall key.
bool RunningFromRegisteredUninstaller();
// Copies the running program to the working copy (mode 0755, root; an older copy replaced) and
// starts it with `args` in the data folder. With `wait` the copy's exit status is returned in
// `status`. 0, or an error code (the caller then runs the wizard itself).
int RelaunchWorkingCopy(const std::vector<std::string>& args, bool wait, int& status);
// When the running program is the working copy: deletes it and removes the data folder when it
// is empty. 0, or an error code.
int RemoveWorkingCopy();
// Waits, sleeping between polls, until no uninstaller holds its instance lock.
void WaitForNoUninstaller(const std::function<void(int ms)>& sleep);

}  // namespace korv::setup
