// SPDX-License-Identifier: GPL-3.0-or-later
#include "setup/setupfiles.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "platform/atomicfile.h"
#include "platform/errors.h"
#include "platform/fileutil.h"
#include "platform/logfileutil.h"
#include "platform/resources.h"
#include "platform/rootprefix.h"
#include "setup/setupplaces.h"

namespace korv::setup {

namespace {

// Creates, writes and removes the files and folders of an installation, and builds the text of
// desktop entries and polkit policies. System paths get the root prefix and go through path-based
// calls, with folders made before the files in them. The user's desktop is handled differently: it
// is resolved and checked first, then opened as a descriptor, and files are made, renamed or
// deleted relative to that descriptor. Most operations return 0 or an error number, and a step
// runs only while the earlier ones succeeded.
int MakeOneFolder(const std::string& host) {
  if (::mkdir(host.c_str(), kFolderMode) == 0) {
    // The umask may have taken bits away; the mode is set explicitly.
    if (::chmod(host.c_str(), kFolderMode) != 0 || ::lchown(host.c_str(), 0, 0) != 0) return LastErrorCode();
    return 0;
  }
  if (errno != EEXIST) return LastErrorCode();
  struct stat st;
  // stat follows links, so a symbolic link to a folder is accepted as an existing folder.
  if (::stat(host.c_str(), &st) != 0) return LastErrorCode();
  return S_ISDIR(st.st_mode) ? 0 : 80;
}

// Works on one input character at a time, so the ampersands it writes are not escaped again. The
// apostrophe passes unchanged, which means a result may stand in element text or a double-quoted
// attribute, but not in a single-quoted one.
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A desktop entry string value: backslash and the line breaks escaped.
std::string DesktopStringValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// Gives names such as ".Korvanthel.desktop.k3x9a0bz". The name is not checked against existing
// files; the caller's O_EXCL turns a clash into an error.
std::string TempName(const std::string& name) {
  static std::mt19937 gen{std::random_device{}()};
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s = "." + name + ".";
  for (int i = 0; i < 8; ++i) s += digits[gen() % 36];
  return s;
}

// On 0 the caller owns fd and must close it.
int OpenDesktopFolder(const UserDesktop& desktop, int& fd) {
  std::string reason;
  if (!desktop.usable) return 2;
  int r = OpenFolderBelow(desktop.home, desktop.folder, fd, reason);
  if (r != 0) return r;
  struct stat st;
  // The owner is read from the open descriptor, so the folder checked is the same one later used,
  // even if the path is changed meanwhile.
  if (::fstat(fd, &st) != 0 || st.st_uid != desktop.uid) {
    ::close(fd);
    fd = -1;
    return 5;
  }
  return 0;
}

}  // namespace

// Goes from the top down: "/opt/Korvanthel" first makes "/opt", then "/opt/Korvanthel", each below
// the root prefix. The prefix itself is not created here.
int MakeSystemFolder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return 87;
  const std::string root = RootPrefix();
  size_t pos = 1;
  while (pos <= folder.size()) {
    size_t end = folder.find('/', pos);
    if (end == std::string::npos) end = folder.size();
    // Skips the empty part that a double or trailing slash produces.
    if (end > pos) {
      int r = MakeOneFolder(root + folder.substr(0, end));
      if (r != 0) return r;
    }
    pos = end + 1;
  }
  return 0;
}

int WriteSystemFile(const std::string& path, std::string_view bytes, unsigned mode) {
  // A path without any slash has an empty folder part, so it ends here with 87.
  int r = MakeSystemFolder(FolderOf(path));
  if (r != 0) return r;
  const std::string host = UnderRoot(path);
  r = WriteFileAtomic(host, bytes, mode);
  if (r != 0) return r;
  if (::lchown(host.c_str(), 0, 0) != 0) return LastErrorCode();
  return 0;
}

int WriteResourceFile(int id, const std::string& path, unsigned mode) {
  auto data = LoadBinResource(id);
  if (!data) return 2;
  return WriteSystemFile(path, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), mode);
}

// ENOTDIR means a parent in the path is not a folder, so the file cannot exist and the goal is
// already met.
int DeleteFileIfPresent(const std::string& path) {
  if (::unlink(UnderRoot(path).c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return 0;
  return LastErrorCode();
}

std::string RunningProgramPath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return StripRoot(std::string(buf, static_cast<size_t>(n)));
}

int RemoveProductFolder(const std::string& folder) {
  if (folder.empty() || folder == "/") return 87;
  // Reports success although the folder stays, so callers cannot take 0 as proof of removal.
  if (FolderOf(RunningProgramPath()) == folder) return 0;
  if (::rmdir(UnderRoot(folder).c_str()) == 0) return 0;
  if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR) return 0;
  return LastErrorCode();
}

// Escapes in two layers, first for the Exec argument and then for the entry's string value. The
// path /opt/a$b becomes "/opt/a\$b" in quotes, and the second layer doubles that backslash to give
// "/opt/a\\$b". Swapping the layers would give a different result.
std::string DesktopExecValue(std::string_view program) {
  static const std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = program.find_first_of(reserved) != std::string_view::npos;
  std::string arg;
  if (quote) arg += '"';
  for (char c : program) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
    if (c == '%') arg += '%';  // a literal percent sign is "%%"
    arg += c;
  }
  if (quote) arg += '"';
  return DesktopStringValue(arg);
}

std::string DesktopEntryText(std::string_view name, std::string_view comment, std::string_view exec,
                             std::string_view icon) {
  std::string t = "[Desktop Entry]\nType=Application\nVersion=1.4\n";
  t += "Name=" + DesktopStringValue(name) + "\n";
  // An empty comment leaves the whole key out instead of writing an empty value.
  if (!comment.empty()) t += "Comment=" + DesktopStringValue(comment) + "\n";
  t += "Exec=" + DesktopExecValue(exec) + "\n";
  t += "Icon=" + DesktopStringValue(icon) + "\n";
  t += "Terminal=false\nCategories=System;\n";
  return t;
}

// Each inserted value goes through XmlEscape, so callers pass plain text; text escaped beforehand
// would be escaped twice.
std::string PolicyText(std::string_view actionId, std::string_view description, std::string_view program) {
  std::string t =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
      "<policyconfig>\n"
      "  <vendor>NORV</vendor>\n";
  t += "  <action id=\"" + XmlEscape(actionId) + "\">\n";
  t += "    <description>" + XmlEscape(description) + "</description>\n";
  t += "    <message>Authentication is required to run " + XmlEscape(description) + "</message>\n";
  t += "    <defaults>\n"
       "      <allow_any>auth_admin</allow_any>\n"
       "      <allow_inactive>auth_admin</allow_inactive>\n"
       "      <allow_active>auth_admin</allow_active>\n"
       "    </defaults>\n";
  t += "    <annotate key=\"org.freedesktop.policykit.exec.path\">" + XmlEscape(program) + "</annotate>\n";
  t += "    <annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>\n";
  t += "  </action>\n</policyconfig>\n";
  return t;
}

// Each failed check returns the untouched default with usable false. The fields are filled only
// after the last check, so a result is either complete or unusable.
UserDesktop ResolveUserDesktop() {
  UserDesktop d;
  InvokingUser user = GetInvokingUser();
  if (!user.rootForOther || user.home.empty()) return d;
  char buf[PATH_MAX];
  if (!::realpath(user.home.c_str(), buf)) return d;
  std::string home = buf;
  // With "/" as home, the test for being inside the home would no longer restrict anything.
  if (home == "/") return d;
  if (!::realpath(DesktopFolderOf(user).c_str(), buf)) return d;
  std::string folder = buf;
  // The added slash keeps the match on whole components: /home/annex is not inside /home/ann.
  if (folder != home && folder.rfind(home + "/", 0) != 0) return d;
  struct stat st;
  // The path is already resolved, so a link found here appeared since then and is refused.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user.uid) return d;
  d.usable = true;
  d.uid = user.uid;
  d.gid = user.gid;
  d.home = home;
  d.folder = folder;
  return d;
}

int WriteUserDesktopFile(const UserDesktop& desktop, const std::string& name, std::string_view bytes) {
  int dir = -1;
  int r = OpenDesktopFolder(desktop, dir);
  if (r != 0) return r;
  const std::string finalName = name + ".desktop";
  const std::string temp = TempName(finalName);
  // Mode 0600 keeps the unfinished file private; the final mode and owner are set once the content
  // is written.
  int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    r = LastErrorCode();
    ::close(dir);
    return r;
  }
  size_t done = 0;
  // write may take only part of the bytes, so the loop continues from the count done so far.
  while (r == 0 && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) r = n < 0 ? LastErrorCode() : 112;
    else done += static_cast<size_t>(n);
  }
  if (r == 0 && ::fchmod(fd, kDataMode) != 0) r = LastErrorCode();
  if (r == 0 && ::fchown(fd, desktop.uid, desktop.gid) != 0) r = LastErrorCode();
  if (r == 0 && ::fsync(fd) != 0) r = LastErrorCode();
  // A close error counts only when nothing failed before, so the first error is the one returned.
  if (::close(fd) != 0 && r == 0) r = LastErrorCode();
  // Both names lie in the same folder, so the rename replaces an older entry in one step and
  // readers see either the old or the new file.
  if (r == 0 && ::renameat(dir, temp.c_str(), dir, finalName.c_str()) != 0) r = LastErrorCode();
  // A failure removes the temporary file; success syncs the folder so that the rename itself
  // reaches the disk.
  if (r != 0) ::unlinkat(dir, temp.c_str(), 0);
  else ::fsync(dir);
  ::close(dir);
  return r;
}

int RemoveUserDesktopFile(const UserDesktop& desktop, const std::string& name) {
  int dir = -1;
  int r = OpenDesktopFolder(desktop, dir);
  if (r != 0) return 0;  // no usable desktop: nothing of ours can be there
  const std::string fileName = name + ".desktop";
  struct stat st;
  // The deletion happens inside this condition, after the type test. A folder of that name is left
  // in place and the result stays 0.
  if (::fstatat(dir, fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
      ::unlinkat(dir, fileName.c_str(), 0) != 0 && errno != ENOENT)
    r = LastErrorCode();
  ::close(dir);
  return r;
}

}  // namespace korv::setup
