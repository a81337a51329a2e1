// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/fileutil.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/errors.h"

namespace korv {

namespace {

// True when a file or folder of this owner may be reused or replaced: the invoking user's own, or
// root's.
bool TrustedOwner(uid_t owner) { return owner == 0 || owner == GetInvokingUser().uid; }

// What lies at `name` inside `folderFd` (no link followed); false when nothing does.
bool StatAt(int folderFd, const std::string& name, struct stat& st) {
  // A link is described as the link itself, which is what lets the callers test S_ISLNK. After a
  // false return st must not be read.
  return ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

// Works from the deepest name upwards. With only "/a" present, "/a/b/c" recurses to "/a/b" and
// then to "/a", which ends the recursion; "b" and then "c" are made on the way back. An empty path
// gives 3.
int EnsureFolder(const std::string& path) {
  if (path.empty()) return 3;
  struct stat st;
  // stat follows links, so a link to a folder counts as the folder.
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : 80;
  size_t slash = path.find_last_of('/');
  // A slash at position 0 or no slash at all ("/a", "a") means there is no parent left to make,
  // which ends the recursion.
  if (slash != std::string::npos && slash > 0) {
    int r = EnsureFolder(path.substr(0, slash));
    if (r != 0) return r;
  }
  // EEXIST is no failure: another process may have made the folder meanwhile, and for "/a/b/" the
  // recursion has already made "/a/b".
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return LastErrorCode();
  return 0;
}

int ForceDeleteFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return LastErrorCode();
  return 0;
}

// Links are followed, so a dangling link counts as missing, while a device or socket counts as a
// file.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The environment is consulted for another user only when the effective user is root. SUDO_USER
// goes first; when it is set but names no known account, PKEXEC_UID is not tried and the result is
// the effective user.
InvokingUser GetInvokingUser() {
  InvokingUser u;
  const uid_t euid = ::geteuid();
  struct passwd* pw = nullptr;
  if (euid == 0) {
    if (const char* su = std::getenv("SUDO_USER"); su && *su) {
      pw = ::getpwnam(su);
    } else if (const char* pk = std::getenv("PKEXEC_UID"); pk && *pk) {
      char* end = nullptr;
      unsigned long v = std::strtoul(pk, &end, 10);
      // The whole text must be a number: "1000" is looked up, "1000x" leaves pw null and falls
      // through to the effective user.
      if (end && *end == '\0') pw = ::getpwuid(static_cast<uid_t>(v));
    }
    // When the invoking user is root too, rootForOther stays false and GiveToInvokingUser changes
    // nothing.
    if (pw && pw->pw_uid != 0) {
      u.uid = pw->pw_uid;
      u.gid = pw->pw_gid;
      u.home = pw->pw_dir ? pw->pw_dir : "";
      u.rootForOther = true;
      return u;
    }
  }
  u.uid = euid;
  u.gid = ::getegid();
  if (const char* h = std::getenv("HOME"); h && *h) {
    u.home = h;
  } else if (struct passwd* self = ::getpwuid(euid)) {
    u.home = self->pw_dir ? self->pw_dir : "";
  }
  // From here on home is not empty, even without HOME and a passwd entry.
  if (u.home.empty()) u.home = euid == 0 ? "/root" : "/";
  return u;
}

void GiveToInvokingUser(int fd) {
  if (fd < 0) return;
  InvokingUser u = GetInvokingUser();
  if (!u.rootForOther) return;
  // A failed fchown is not reported; the file keeps its present owner and the descriptor stays
  // usable.
  int r = ::fchown(fd, u.uid, u.gid);
  (void)r;
}

void GiveToInvokingUser(const std::string& path) {
  InvokingUser u = GetInvokingUser();
  if (!u.rootForOther) return;
  int r = ::lchown(path.c_str(), u.uid, u.gid);
  (void)r;
}

int OpenFolderBelow(const std::string& top, const std::string& path, int& fd, std::string& reason) {
  fd = -1;
  reason.clear();
  // The prefix must end at a name boundary: with top "/home/a", the path "/home/ab" shares the
  // prefix but has 'b' where '/' is required. For top "/" the slash is already part of the prefix.
  if (top.empty() || top[0] != '/' || path.compare(0, top.size(), top) != 0 ||
      (path.size() > top.size() && top != "/" && path[top.size()] != '/')) {
    reason = "\"" + path + "\" is not inside \"" + top + "\"";
    return ErrnoToCode(EINVAL);
  }
  // Links in top itself are followed; the strict walk starts with the first name below it.
  int cur = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) {
    int r = LastErrorCode();
    reason = "cannot open the folder \"" + top + "\"";
    return r;
  }
  size_t pos = top.size();
  // cur is the one descriptor held between steps. The next folder is opened relative to it before
  // it is closed, so each error return inside the loop has to close it.
  while (pos < path.size()) {
    while (pos < path.size() && path[pos] == '/') ++pos;
    if (pos >= path.size()) break;
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(pos, end - pos);
    pos = end;
    if (name == ".") continue;
    // O_NOFOLLOW does not stop "..", which is a real folder entry and could climb above top.
    if (name == "..") {
      ::close(cur);
      reason = "\"" + path + "\" leaves \"" + top + "\" through \"..\"";
      return ErrnoToCode(EINVAL);
    }
    int next = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // Saved first, because StatAt and close may overwrite errno.
      int err = errno;
      struct stat st;
      // openat has already refused the name; this lookup only picks the message and code, since a
      // link opened with O_DIRECTORY and O_NOFOLLOW can be reported as ENOTDIR.
      bool link = StatAt(cur, name, st) && S_ISLNK(st.st_mode);
      ::close(cur);
      reason = link ? "\"" + name + "\" in \"" + path + "\" is a symbolic link"
                    : "cannot open the folder \"" + path + "\"";
      return ErrnoToCode(link ? ELOOP : err);
    }
    ::close(cur);
    cur = next;
  }
  // The caller now owns the descriptor and must close it.
  fd = cur;
  return 0;
}

int MakeOwnFolderAt(int parentFd, const std::string& name, int& fd, std::string& reason) {
  fd = -1;
  reason.clear();
  // EEXIST leads on to the same open and checks as a new folder, so whatever holds the name is
  // judged by one path.
  bool made = ::mkdirat(parentFd, name.c_str(), 0755) == 0;
  if (!made && errno != EEXIST) {
    int r = LastErrorCode();
    reason = "cannot create the folder \"" + name + "\"";
    return r;
  }
  int dfd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    int err = errno;
    struct stat st;
    if (StatAt(parentFd, name, st) && S_ISLNK(st.st_mode)) {
      reason = "\"" + name + "\" is a symbolic link; a result folder is never reached through a link";
      return ErrnoToCode(ELOOP);
    }
    reason = err == ENOTDIR ? "\"" + name + "\" exists and is not a folder" : "cannot open the folder \"" + name + "\"";
    return ErrnoToCode(err);
  }
  struct stat st;
  // The owner is read from the open descriptor, not the name, so renaming or replacing the name
  // afterwards cannot change which folder was checked.
  if (::fstat(dfd, &st) != 0) {
    int r = LastErrorCode();
    ::close(dfd);
    reason = "cannot query the folder \"" + name + "\"";
    return r;
  }
  if (!TrustedOwner(st.st_uid)) {
    ::close(dfd);
    reason = "the existing folder \"" + name + "\" belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return ErrnoToCode(EACCES);
  }
  GiveToInvokingUser(dfd);
  fd = dfd;
  return 0;
}

int CreateFileAt(int folderFd, const std::string& name, int extraFlags, int& fd, std::string& reason) {
  fd = -1;
  reason.clear();
  struct stat st;
  if (StatAt(folderFd, name, st)) {
    if (S_ISLNK(st.st_mode)) {
      reason = "\"" + name + "\" is a symbolic link; it is not written through";
      return ErrnoToCode(ELOOP);
    }
    if (!S_ISREG(st.st_mode)) {
      reason = "\"" + name + "\" exists and is not a regular file";
      return ErrnoToCode(EEXIST);
    }
    if (!TrustedOwner(st.st_uid)) {
      reason = "the existing \"" + name + "\" belongs to another user (uid " + std::to_string(st.st_uid) + ")";
      return ErrnoToCode(EACCES);
    }
    // A count of 1 is this name alone; 2 or more means the same file is also reachable under
    // another name.
    if (st.st_nlink > 1) {
      reason = "the existing \"" + name + "\" has other hard links";
      return ErrnoToCode(EACCES);
    }
    // The older file is replaced by a new one: never truncated, so no other inode is touched.
    if (::unlinkat(folderFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      int r = LastErrorCode();
      reason = "cannot remove the older \"" + name + "\"";
      return r;
    }
  }
  // O_EXCL makes this fail when anything, even a link, has taken the name since the checks above,
  // so their result need not still hold here.
  int f = ::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extraFlags, 0644);
  if (f < 0) {
    int err = errno;
    reason = err == EEXIST ? "\"" + name + "\" appeared while it was being created"
                           : "cannot create \"" + name + "\"";
    return ErrnoToCode(err);
  }
  GiveToInvokingUser(f);
  fd = f;
  return 0;
}

// With flags 0 a folder is not removed but gives an error; a link is removed itself and its target
// stays.
int RemoveFileAt(int folderFd, const std::string& name) {
  if (::unlinkat(folderFd, name.c_str(), 0) != 0 && errno != ENOENT) return LastErrorCode();
  return 0;
}

}  // namespace korv
