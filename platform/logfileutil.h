// SPDX-License-Identifier: GPL-3.0-or-later
// The clone log: a UTF-16LE text file "Log.TXT" with time-stamped lines inside the run's result
// folder. Callable from any thread; each piece of a line is one append-mode write.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileutil.h"

namespace korv {

// Error lines written since OpenCloneLog (counted even when no log is open).
extern std::atomic<int> ErrorCount;

// Names of the files a run may leave in its result folder.
inline constexpr const char* kLogFileName = "Log.TXT";
inline constexpr const char* kDetailsImageName = "Korvanthel.NDM";
inline constexpr const char* kDeviceInfoName = "DeviceInfo.txt";

// The folder under which result folders are made; empty means the user's desktop.
void SetResultBaseFolder(const std::string& folder);
// The user's desktop folder (XDG, resolved for the invoking user when running through sudo/pkexec).
std::string DesktopFolder();
// The XDG desktop folder of `user` ("~/.config/user-dirs.dirs", else ~/Desktop, else the home).
std::string DesktopFolderOf(const InvokingUser& user);
// Opens the folder that result folders of `user` go to. When root acts for another user, the
// desktop must resolve to a folder inside that user's home, owned by the user or root, and is
// opened without following a link below the home; else the home itself is used, else the
// root-owned /var/log/Korvanthel, and `note` says where and why. 0 with `path` and `fd` (the
// caller closes it), else an error code and `reason`.
int OpenUserDesktop(const InvokingUser& user, std::string& path, int& fd, std::string& note, std::string& reason);

// Makes "<base>/Korvanthel_result MM-DD-hh-mm" and creates Log.TXT in it, replacing an older one.
// The base is the explicit folder, else the desktop; when root runs for another user the desktop
// must be a folder inside that user's home (else the home, else /var/log/Korvanthel is used and
// an information line says so). A same-minute folder is reused only when it is a real folder of
// the invoking user or root; nothing in it is reached through a symbolic link, and what is made
// is handed to the invoking user by descriptor. False (ErrorCount 1) when the folder or the log
// cannot be made; CloneLogOpenError then says why.
bool OpenCloneLog();
void CloseCloneLog();
// From now until the next OpenCloneLog, lines logged while no log is open are kept (at most
// kHeldLineLimit of them; the error lines are all counted) and that OpenCloneLog writes them
// first and counts their error lines, so failures found while a run is prepared reach its log.
// Calling it again drops what is held.
inline constexpr size_t kHeldLineLimit = 1000;
void HoldLogLinesUntilOpen();
// Deletes the log file and removes the result folder when it is empty, relative to the folder
// descriptors (a folder replaced by a link since the run began is left alone).
void DiscardCloneLog();
// Why the last OpenCloneLog failed (one sentence); empty after a success.
std::string CloneLogOpenError();
// The open result folder (O_DIRECTORY descriptor owned by the log) from OpenCloneLog until the
// next OpenCloneLog or DiscardCloneLog; -1 when none is open.
int ResultFolderFd();
// Creates `name` anew in the open result folder (see CreateFileAt): 0 and a read-write `fd` the
// caller closes, else an error code and `reason`.
int CreateResultFile(const std::string& name, int& fd, std::string& reason);

std::string ResultFolderPath();
std::string LogFilePath();
std::string DetailsImagePath();
std::string DeviceInfoPath();

// Line forms. Narrow texts are UTF-8.
void LogText(std::string_view text);
void LogTextW(std::u16string_view text);
void LogError(std::string_view text);
void LogErrorCode(std::string_view text, int code);
void LogPathError(std::u16string_view path, std::string_view text);
void LogPathErrorCode(std::u16string_view path, std::string_view text, int code);

// A line logged on a thread that defers its lines: not yet written, not yet counted.
struct DeferredLogLine {
  std::u16string text;     // the line without time stamp and system text
  bool isError = false;
  std::u16string sysText;  // the system message text, as LogErrorCode appends it
};
// From now on, lines logged on the calling thread are appended to `sink` instead of being written
// (nullptr: written again). A helper thread that works ahead of its owner (reading the next chunk
// of a copy) defers its lines, so that the owner writes them when its work reaches that point, and
// drops those of work it never reaches.
void DeferLogLines(std::vector<DeferredLogLine>* sink);
// Writes deferred lines now, in order, as if they were logged now by the calling thread.
void WriteDeferredLogLines(const std::vector<DeferredLogLine>& lines);

// printf-style formatting into a new string (standard conversions, e.g. %llu for 64-bit values).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An observer that receives every complete line (without time stamp and CR LF), e.g. for a
// terminal front end. Set before a run; called on the logging thread.
void SetLogObserver(std::function<void(const std::u16string& line, bool isError)> observer);

}  // namespace korv
