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

#include "platform/errors.h"
#include "platform/fileutil.h"
#include "platform/utf16.h"

namespace korv {

std::atomic<int> ErrorCount{0};

namespace {

std::mutex g_stateMutex;  // guards the paths and the observer, not the line writes
std::string g_baseFolder;
std::string g_resultFolder;
std::string g_logPath;
std::atomic<int> g_fd{-1};
std::function<void(const std::u16string&, bool)> g_observer;

// Writes one whole line with a single write at the current end of the file (O_APPEND), so that
// lines of other threads, and of the snapshot server appending through its own handle, never land
// inside it. A failed write loses the line.
void WriteWhole(std::u16string_view s) {
  int fd = g_fd.load(std::memory_order_relaxed);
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

// Writes one line made of pieces; the system message text (ending in CR LF) is the last piece.
void WriteLine(std::initializer_list<std::u16string_view> pieces, bool isError, std::u16string_view sysText) {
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
  WriteWhole(file);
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

}  // namespace

void SetResultBaseFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_stateMutex);
  g_baseFolder = folder;
}

std::string DesktopFolder() {
  // Running as root through sudo or pkexec: the desktop of the invoking user.
  const char* sudoUser = std::getenv("SUDO_USER");
  const char* pkexecUid = std::getenv("PKEXEC_UID");
  struct passwd* pw = nullptr;
  if (geteuid() == 0 && sudoUser && *sudoUser) pw = getpwnam(sudoUser);
  if (!pw && geteuid() == 0 && pkexecUid && *pkexecUid) pw = getpwuid(static_cast<uid_t>(std::atoi(pkexecUid)));
  std::string home;
  if (pw) {
    home = pw->pw_dir;
  } else {
    const char* h = std::getenv("HOME");
    home = h && *h ? h : "/root";
  }
  // XDG user-dirs: XDG_DESKTOP_DIR="$HOME/Desktop" in ~/.config/user-dirs.dirs.
  std::string dirsFile = home + "/.config/user-dirs.dirs";
  if (FILE* f = std::fopen(dirsFile.c_str(), "r")) {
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
    if (!found.empty()) return found;
  }
  std::string desktop = home + "/Desktop";
  struct stat st;
  if (::stat(desktop.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return desktop;
  return home;
}

bool OpenCloneLog() {
  std::string base;
  {
    std::lock_guard<std::mutex> lock(g_stateMutex);
    base = g_baseFolder;
  }
  if (base.empty()) base = DesktopFolder();
  time_t now = std::time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char name[64];
  std::snprintf(name, sizeof name, "Korvanthel_result %02i-%02i-%02i-%02i", tmv.tm_mon + 1, tmv.tm_mday,
                tmv.tm_hour, tmv.tm_min);
  std::string folder = base + "/" + name;
  EnsureFolder(folder);  // a failure shows when the log cannot be created
  {
    std::lock_guard<std::mutex> lock(g_stateMutex);
    g_resultFolder = folder;
    g_logPath = folder + "/Log.TXT";
  }
  ErrorCount.store(0, std::memory_order_relaxed);
  if (g_fd.load() >= 0) return true;
  int fd = ::open((folder + "/Log.TXT").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    ErrorCount.store(1, std::memory_order_relaxed);
    return false;
  }
  static const unsigned char kBom[2] = {0xFF, 0xFE};
  if (::write(fd, kBom, 2) != 2) {
    ::close(fd);
    ErrorCount.store(1, std::memory_order_relaxed);
    return false;
  }
  GiveToInvokingUser(folder);
  GiveToInvokingUser(folder + "/Log.TXT");
  g_fd.store(fd);
  return true;
}

void CloseCloneLog() {
  int fd = g_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void DiscardCloneLog() {
  std::string logPath, folder;
  {
    std::lock_guard<std::mutex> lock(g_stateMutex);
    logPath = g_logPath;
    folder = g_resultFolder;
  }
  if (!logPath.empty()) ::unlink(logPath.c_str());
  if (!folder.empty()) ::rmdir(folder.c_str());
}

std::string ResultFolderPath() {
  std::lock_guard<std::mutex> lock(g_stateMutex);
  return g_resultFolder;
}
std::string LogFilePath() {
  std::lock_guard<std::mutex> lock(g_stateMutex);
  return g_logPath;
}
std::string DetailsImagePath() { return ResultFolderPath() + "/Korvanthel.NDM"; }
std::string DeviceInfoPath() { return ResultFolderPath() + "/DeviceInfo.txt"; }

void SetLogObserver(std::function<void(const std::u16string&, bool)> observer) {
  std::lock_guard<std::mutex> lock(g_stateMutex);
  g_observer = std::move(observer);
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
