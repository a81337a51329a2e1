// SPDX-License-Identifier: GPL-3.0-or-later
// The file operations of the install and uninstall steps. Every path is a machine path, reached
// through the root prefix. System files are written through a temporary name, fsynced and renamed
// into place with an explicit mode and owner root:root, so the caller's umask never decides a mode.
#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>

namespace korv::setup {

inline constexpr unsigned kFolderMode = 0755;
inline constexpr unsigned kProgramMode = 0755;
inline constexpr unsigned kDataMode = 0644;  // .desktop, .policy, icon

// Makes the folder and its missing parents, each new one with mode 0755 and owner root; existing
// folders are left as they are. 0; 80 when a file is in the way; else a mapped errno.
int MakeSystemFolder(const std::string& folder);

// Writes bytes to the file atomically with this mode, owner root:root, making the folder first.
int WriteSystemFile(const std::string& path, std::string_view bytes, unsigned mode);

// Writes resource `id` like WriteSystemFile; 2 when the program does not carry it.
int WriteResourceFile(int id, const std::string& path, unsigned mode);

// Deletes a file (a symbolic link itself, never its target); a missing file is no error, a folder
// is (80... as the system reports it).
int DeleteFileIfPresent(const std::string& path);

// Removes an empty folder. A missing or non-empty folder is no error and stays; the folder the
// running program was started from is never removed.
int RemoveProductFolder(const std::string& folder);

// The machine path of the running program (its /proc/self/exe without the root prefix).
std::string RunningProgramPath();

// Text of a freedesktop desktop entry that starts `exec` (an absolute program path) with no
// arguments. `name` is shown in menus, `icon` is an absolute picture path.
std::string DesktopEntryText(std::string_view name, std::string_view comment, std::string_view exec,
                             std::string_view icon);
// The Exec= value for one absolute program path (quoted and escaped where the format asks).
std::string DesktopExecValue(std::string_view program);

// Text of a polkit policy with one action: administrators' authentication for every subject,
// the program's absolute path as exec.path, and allow_gui.
std::string PolicyText(std::string_view actionId, std::string_view description, std::string_view program);

// The invoking user's desktop folder, resolved for a desktop shortcut.
struct UserDesktop {
  bool usable = false;    // false: no invoking user, or the folder failed the checks
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;       // host paths, resolved
  std::string folder;
};
// The user that root acts for (sudo or pkexec) and that user's XDG desktop folder. Usable only
// when root acts for another user and the folder resolves inside the user's home and is owned by
// that user.
UserDesktop ResolveUserDesktop();

// Writes "<name>.desktop" into the desktop folder: the folder is opened without following any
// link below the home, the file is made under a temporary name (O_EXCL|O_NOFOLLOW), fsynced,
// given to the user with fchown and renamed into place. 0, or an error code.
int WriteUserDesktopFile(const UserDesktop& desktop, const std::string& name, std::string_view bytes);
// Removes "<name>.desktop" from the desktop folder (a link of that name itself, never its
// target); a missing file is no error.
int RemoveUserDesktopFile(const UserDesktop& desktop, const std::string& name);

}  // namespace korv::setup
