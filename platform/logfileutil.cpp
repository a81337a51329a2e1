// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/logfileutil.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/fileutil.h"
#include "platform/rootprefix.h"
#include "platform/utf16.h"

namespace korv {

std::atomic<int> ErrorCount{0};

namespace {

std::mutex g_stateMutex;  // guards the paths and the observer, not the line writes
std::string g_baseFolder;
std::string g_resultFolder;
std::string g_logPath;
std::atomic<int> g_fd{-1};
// The open result folder and the folder that holds it, from OpenCloneLog until the next
// OpenCloneLog or DiscardCloneLog: every file of the run is made relative to these descriptors,
// so a name in the (user-writable) folder that is swapped for a link never redirects a write.
std::atomic<int> g_folderFd{-1};
std::atomic<int> g_baseFd{-1};
std::string g_folderName;
// True while the log in the result folder is the one OpenCloneLog made (DiscardCloneLog removes
// only that one).
std::atomic<bool> g_logMade{false};
std::string g_openError;
std::function<void(const std::u16string&, bool)> g_observer;

// Writes `s` with a single write at the current end of the file (O_APPEND), so that lines of
// other threads, and of the snapshot server appending through its own handle, never land inside
// it. A failed write loses the line.
void WriteBytesTo(int fd, std::u16string_view s) {
  if (fd < 0 || s.empty()) return;
  std::string bytes;
  bytes.reserve(s.size() * 2);
  for (char16_t c : s) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  ssize_t r = ::write(fd, bytes.data(), bytes.size());
  (void)r;
}

// Writes one whole line into the open log.
void WriteWhole(std::u16string_view s) { WriteBytesTo(g_fd.load(std::memory_order_relaxed), s); }

// Lines held while no log is open (HoldLogLinesUntilOpen); the next OpenCloneLog writes them.
std::mutex g_heldMutex;
bool g_holding = false;
std::vector<std::u16string> g_held;
size_t g_heldDropped = 0;
int g_heldErrors = 0;

// Keeps a line when holding and no log is open; false when it is to be written (or lost) now.
bool HoldWhileClosed(const std::u16string& line, bool isError) {
  if (g_fd.load() >= 0) return false;
  std::lock_guard<std::mutex> lock(g_heldMutex);
  if (!g_holding || g_fd.load() >= 0) return false;
  if (isError) ++g_heldErrors;
  if (g_held.size() < kHeldLineLimit)
    g_held.push_back(line);
  else
    ++g_heldDropped;
  return true;
}

int HeldErrorCount() {
  std::lock_guard<std::mutex> lock(g_heldMutex);
  return g_heldErrors;
}

// Writes the held lines into the new log `fd` and makes it the open log (under the lock, so that
// no line of another thread falls between the two). The caller counts their error lines.
void OpenWithHeldLines(int fd) {
  std::lock_guard<std::mutex> lock(g_heldMutex);
  for (const auto& line : g_held) WriteBytesTo(fd, line);
  if (g_heldDropped != 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "(%zu more lines logged before the log was opened were dropped)\r\n",
                  g_heldDropped);
    WriteBytesTo(fd, Utf8ToUtf16(buf));
  }
  g_held.clear();
  g_heldDropped = 0;
  g_heldErrors = 0;
  g_holding = false;
  g_fd.store(fd);
}

std::u16string TimeStamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tmv;
  localtime_r(&tv.tv_sec, &tmv);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02i:%02i:%02i.%03i ", tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));
  return Utf8ToUtf16(buf);
}

// Where the calling thread's lines go while it defers them (DeferLogLines).
thread_local std::vector<DeferredLogLine>* t_deferred = nullptr;

// Writes one line made of pieces; the system message text (ending in CR LF) is the last piece.
void WriteLine(std::initializer_list<std::u16string_view> pieces, bool isError, std::u16string_view sysText) {
  if (t_deferred) {
    DeferredLogLine line;
    for (auto p : pieces) line.text += p;
    line.isError = isError;
    line.sysText = sysText;
    t_deferred->push_back(std::move(line));
    return;
  }
  if (isError) ErrorCount.fetch_add(1, std::memory_order_relaxed);
  // The file gets the time stamp, the pieces and the system text as it is (with its own line
  // break), then CR LF; the observer gets the line without time stamp and trailing breaks.
  std::u16string file = TimeStamp();
  std::u16string whole;
  for (auto p : pieces) whole += p;
  file += whole;
  if (!sysText.empty()) {
    file += sysText;
    std::u16string trimmed(sysText);
    while (!trimmed.empty() && (trimmed.back() == u'\n' || trimmed.back() == u'\r')) trimmed.pop_back();
    whole += trimmed;
  }
  file += u"\r\n";
  if (!HoldWhileClosed(file, isError)) WriteWhole(file);
  std::function<void(const std::u16string&, bool)> obs;
  {
    std::lock_guard<std::mutex> lock(g_stateMutex);
    obs = g_observer;
  }
  if (obs) obs(whole, isError);
}

std::u16string CodePart(int code) {
  char buf[48];
  std::snprintf(buf, sizeof buf, ", Error(%i) ", code);
  return Utf8ToUtf16(buf);
}

// Reads XDG_DESKTOP_DIR from the user's "~/.config/user-dirs.dirs" ("$HOME/Desktop" form);
// empty when the file or the key is missing. Only a regular file is read.
std::string XdgDesktopSetting(const std::string& home) {
  std::string dirsFile = home + "/.config/user-dirs.dirs";
  int fd = ::open(dirsFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  FILE* f = ::fdopen(fd, "r");
  if (!f) {
    ::close(fd);
    return {};
  }
  char line[1024];
  std::string found;
  while (std::fgets(line, sizeof line, f)) {
    std::string s(line);
    if (s.rfind("XDG_DESKTOP_DIR=", 0) != 0) continue;
    s = s.substr(16);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    if (s.rfind("$HOME", 0) == 0) s = home + s.substr(5);
    found = s;
  }
  std::fclose(f);
  return found;
}

std::string RealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return {};
  std::string out(r);
  std::free(r);
  return out;
}

// The root-owned place for result folders when the invoking user's desktop cannot be trusted
// and the home folder is not usable either.
std::string FallbackBase() { return UnderRoot("/var/log/Korvanthel"); }

// Opens the folder under which the result folder is made: the explicit `base`, else the invoking
// user's desktop (OpenUserDesktop).
int OpenResultBase(const std::string& base, std::string& path, int& fd, std::string& note, std::string& reason) {
  fd = -1;
  note.clear();
  reason.clear();
  if (!base.empty()) {
    // An explicit folder (named by the invoker) is made when missing.
    path = base;
    EnsureFolder(base);
    fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return 0;
    int r = LastErrorCode();
    reason = "cannot open the folder \"" + base + "\"";
    return r;
  }
  return OpenUserDesktop(GetInvokingUser(), path, fd, note, reason);
}

void CloseFolderFds() {
  int f = g_folderFd.exchange(-1);
  if (f >= 0) ::close(f);
  int b = g_baseFd.exchange(-1);
  if (b >= 0) ::close(b);
}

}  // namespace

int OpenUserDesktop(const InvokingUser& user, std::string& path, int& fd, std::string& note, std::string& reason) {
  fd = -1;
  note.clear();
  reason.clear();
  path = DesktopFolderOf(user);
  if (!user.rootForOther) {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return 0;
    int r = LastErrorCode();
    reason = "cannot open the folder \"" + path + "\"";
    return r;
  }
  auto ownedByUser = [&user](int f) {
    struct stat st;
    return ::fstat(f, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == user.uid || st.st_uid == 0);
  };
  const std::string home = RealPath(user.home);
  const std::string desktop = RealPath(path);
  std::string why;
  if (!home.empty() && home != "/") {
    if (!desktop.empty() && OpenFolderBelow(home, desktop, fd, why) == 0) {
      if (ownedByUser(fd)) {
        path = desktop;
        return 0;
      }
      ::close(fd);
      fd = -1;
      why = "\"" + desktop + "\" belongs to another user";
    } else if (desktop.empty()) {
      why = "\"" + path + "\" does not exist";
    } else if (why.empty()) {
      why = "\"" + desktop + "\" is not inside the home folder \"" + home + "\"";
    }
    std::string ignored;
    if (OpenFolderBelow(home, home, fd, ignored) == 0) {
      if (ownedByUser(fd)) {
        note = "The desktop folder cannot be used (" + why + "); the result folder is made in \"" + home + "\"";
        path = home;
        return 0;
      }
      ::close(fd);
      fd = -1;
    }
  } else {
    why = "the home folder \"" + user.home + "\" does not exist";
  }
  path = FallbackBase();
  EnsureFolder(path);
  fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != 0) {
    int r = fd < 0 ? LastErrorCode() : ErrnoToCode(EACCES);
    if (fd >= 0) ::close(fd);
    fd = -1;
    reason = "the desktop cannot be used (" + why + ") and the folder \"" + path + "\" cannot be opened";
    return r;
  }
  note = "The desktop folder cannot be used (" + why + "); the result folder is made in \"" + path + "\"";
  return 0;
}

void SetResultBaseFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_stateMutex);
  g_baseFolder = folder;
}

std::string DesktopFolder() { return DesktopFolderOf(GetInvokingUser()); }

std::string DesktopFolderOf(const InvokingUser& user) {
  std::string found = XdgDesktopSetting(user.home);
  if (!found.empty()) return found;
  std::string desktop = user.home + "/Desktop";
  struct stat st;
  if (::stat(desktop.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return desktop;
  return user.home;
}

bool OpenCloneLog() {
  std::string base;
  {
    std::lock_guard<std::mutex> lock(g_stateMutex);
    base = g_baseFolder;
  }
  time_t now = std::time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char name[64];
  std::snprintf(name, sizeof name, "Korvanthel_result %02i-%02i-%02i-%02i", tmv.tm_mon + 1, tmv.tm_mday,
                tmv.tm_hour, tmv.tm_min);
  std::string basePath, note, reason;
  int baseFd = -1;
  int folderFd = -1;
  int r = OpenResultBase(base, basePath, baseFd, note, reason);
  if (r == 0) {
    std::string why;
    r = MakeOwnFolderAt(baseFd, name, folderFd, why);
    if (r != 0) reason = why + " in \"" + basePath + "\"";
  }
  const std::string folder = (basePath.empty() ? base : basePath) + "/" + name;
  CloseFolderFds();
  {
    std::lock_guard<std::mutex> lock(g_stateMutex);
    g_resultFolder = folder;
    g_logPath = folder + "/" + kLogFileName;
    g_folderName = name;
    g_openError.clear();
  }
  g_baseFd.store(baseFd);
  g_folderFd.store(folderFd);
  const int heldErrors = HeldErrorCount();
  ErrorCount.store(0, std::memory_order_relaxed);
  if (g_fd.load() >= 0) return true;
  auto fail = [](const std::string& why) {
    std::lock_guard<std::mutex> lock(g_stateMutex);
    g_openError = why;
    ErrorCount.store(1, std::memory_order_relaxed);
    return false;
  };
  g_logMade.store(false);
  if (r != 0) return fail(reason);
  int fd = -1;
  r = CreateFileAt(folderFd, kLogFileName, O_APPEND, fd, reason);
  if (r != 0) return fail(reason + " in \"" + folder + "\"");
  g_logMade.store(true);
  static const unsigned char kBom[2] = {0xFF, 0xFE};
  if (::write(fd, kBom, 2) != 2) {
    ::close(fd);
    return fail("cannot write \"" + folder + "/" + kLogFileName + "\"");
  }
  OpenWithHeldLines(fd);
  ErrorCount.fetch_add(heldErrors, std::memory_order_relaxed);
  if (!note.empty()) LogText(note);
  return true;
}

std::string CloneLogOpenError() {
  std::lock_guard<std::mutex> lock(g_stateMutex);
  return g_openError;
}

int ResultFolderFd() { return g_folderFd.load(); }

int CreateResultFile(const std::string& name, int& fd, std::string& reason) {
  int folderFd = g_folderFd.load();
  if (folderFd < 0) {
    fd = -1;
    reason = "no result folder is open";
    return kNoDevice;
  }
  return CreateFileAt(folderFd, name, 0, fd, reason);
}

void HoldLogLinesUntilOpen() {
  std::lock_guard<std::mutex> lock(g_heldMutex);
  g_held.clear();
  g_heldDropped = 0;
  g_heldErrors = 0;
  g_holding = true;
}

void CloseCloneLog() {
  int fd = g_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void DiscardCloneLog() {
  // Relative to the folder descriptors: a result folder renamed or replaced by a link since the
  // run began is never followed. The folder is removed only while it is still the one we made.
  const int folderFd = g_folderFd.load();
  const int baseFd = g_baseFd.load();
  std::string name;
  {
    std::lock_guard<std::mutex> lock(g_stateMutex);
    name = g_folderName;
  }
  if (folderFd >= 0) {
    if (g_logMade.exchange(false)) RemoveFileAt(folderFd, kLogFileName);
    struct stat mine, there;
    if (baseFd >= 0 && !name.empty() && ::fstat(folderFd, &mine) == 0 &&
        ::fstatat(baseFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode) &&
        mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) {
      int r = ::unlinkat(baseFd, name.c_str(), AT_REMOVEDIR);
      (void)r;
    }
  }
  CloseFolderFds();
}

std::string ResultFolderPath() {
  std::lock_guard<std::mutex> lock(g_stateMutex);
  return g_resultFolder;
}
std::string LogFilePath() {
  std::lock_guard<std::mutex> lock(g_stateMutex);
  return g_logPath;
}
std::string DetailsImagePath() { return ResultFolderPath() + "/" + kDetailsImageName; }
std::string DeviceInfoPath() { return ResultFolderPath() + "/" + kDeviceInfoName; }

void SetLogObserver(std::function<void(const std::u16string&, bool)> observer) {
  std::lock_guard<std::mutex> lock(g_stateMutex);
  g_observer = std::move(observer);
}

void DeferLogLines(std::vector<DeferredLogLine>* sink) { t_deferred = sink; }

void WriteDeferredLogLines(const std::vector<DeferredLogLine>& lines) {
  for (const DeferredLogLine& line : lines) WriteLine({line.text}, line.isError, line.sysText);
}

void LogText(std::string_view text) { WriteLine({Utf8ToUtf16(text)}, false, {}); }
void LogTextW(std::u16string_view text) { WriteLine({text}, false, {}); }
void LogError(std::string_view text) { WriteLine({u"** ", Utf8ToUtf16(text)}, true, {}); }

std::string Format(const char* format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

void LogErrorCode(std::string_view text, int code) {
  WriteLine({u"** ", Utf8ToUtf16(text), CodePart(code)}, true, SystemErrorText(code));
}

void LogPathError(std::u16string_view path, std::string_view text) {
  WriteLine({u"** ", u"[", path, u"] -", Utf8ToUtf16(text)}, true, {});
}

void LogPathErrorCode(std::u16string_view path, std::string_view text, int code) {
  char buf[48];
  std::snprintf(buf, sizeof buf, " Error(%i) ", code);
  WriteLine({u"** ", u"[", path, u"] -", Utf8ToUtf16(text), Utf8ToUtf16(buf)}, true, SystemErrorText(code));
}

}  // namespace korv
