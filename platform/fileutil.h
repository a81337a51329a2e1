// SPDX-License-Identifier: GPL-3.0-or-later
// Files and folders of the host.
//
// The program runs as root but writes its results into folders that belong to the user who
// started it (sudo/pkexec). Such a folder is under that user's control: any name in it may be a
// symbolic link planted to redirect a write of root's. The *At helpers below therefore work
// relative to an open folder descriptor, never follow a link in the last name, create files
// exclusively and hand descriptors (never paths) to the invoking user.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace korv {

// 0 when the folder exists or was made with all missing parents; 80 when a file has the name.
int EnsureFolder(const std::string& path);
// Deletes a file; a missing file counts as success.
int ForceDeleteFile(const std::string& path);
bool FileExists(const std::string& path);

// The user on whose behalf the program runs: when running as root through sudo (SUDO_USER) or
// pkexec (PKEXEC_UID), that user; otherwise the effective user. `home` is the passwd home folder.
struct InvokingUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  // True when root acts for another (non-root) user: that user's folders are not to be trusted.
  bool rootForOther = false;
};
InvokingUser GetInvokingUser();

// When running as root for another user, hands an open file or folder to that user (fchown).
void GiveToInvokingUser(int fd);
// Path form for callers without a descriptor: never follows a link in the last name (lchown).
void GiveToInvokingUser(const std::string& path);

// Opens `path` as a folder with every name below `top` walked one at a time without following a
// link (O_DIRECTORY|O_NOFOLLOW). `path` must be `top` or lie below it (both absolute, resolved).
// 0 and `fd` set, else an error code and `reason` (one sentence).
int OpenFolderBelow(const std::string& top, const std::string& path, int& fd, std::string& reason);

// Makes the folder `name` inside the folder `parentFd` (mode 0755, handed to the invoking user)
// or reuses an existing one when it is a real folder (not a link) owned by the invoking user or
// root. 0 and `fd` (O_DIRECTORY, close-on-exec) set, else an error code and `reason`.
int MakeOwnFolderAt(int parentFd, const std::string& name, int& fd, std::string& reason);

// Creates the file `name` anew inside the folder `folderFd`: an older regular file of that name
// owned by the invoking user or root is removed first; a link, a folder or anything else of that
// name is refused. The new file is created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0644)
// with `extraFlags` (e.g. O_APPEND) and read-write access, and handed to the invoking user.
// 0 and `fd` set, else an error code and `reason`.
int CreateFileAt(int folderFd, const std::string& name, int extraFlags, int& fd, std::string& reason);

// Removes the file `name` inside the folder `folderFd` without following a link; a missing file
// counts as success.
int RemoveFileAt(int folderFd, const std::string& name);

}  // namespace korv
