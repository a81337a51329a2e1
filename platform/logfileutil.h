// The clone log: a UTF-16LE text file "Log.TXT" with time-stamped lines inside the run's result
// folder. Callable from any thread; each piece of a line is one append-mode write.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace korv {

// Error lines written since OpenCloneLog (counted even when no log is open).
extern std::atomic<int> ErrorCount;

// The folder under which result folders are made; empty means the user's desktop.
void SetResultBaseFolder(const std::string& folder);
// The user's desktop folder (XDG, resolved for the invoking user when running through sudo/pkexec).
std::string DesktopFolder();

// Makes "<base>/Korvanthel_result MM-DD-hh-mm" and creates Log.TXT in it (truncating an older one).
bool OpenCloneLog();
void CloseCloneLog();
// Deletes the log file and removes the result folder when it is empty.
void DiscardCloneLog();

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

// printf-style formatting into a new string (standard conversions, e.g. %llu for 64-bit values).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An observer that receives every complete line (without time stamp and CR LF), e.g. for a
// terminal front end. Set before a run; called on the logging thread.
void SetLogObserver(std::function<void(const std::u16string& line, bool isError)> observer);

}  // namespace korv
