// SPDX-License-Identifier: GPL-3.0-or-later
// Facts of the running operating system: its name from os-release (PRETTY_NAME plus the
// architecture suffix), the kernel version from uname, and whether it is supported
// (x86-64 Linux). There is no server or PE distinction.
#pragma once
#include <string>
#include <string_view>

namespace korv {

// The value of one os-release variable. The text is parsed, never evaluated: lines
// KEY=VALUE, VALUE unquoted or in double quotes (escapes \" \\ \$ \` and a backslash before any
// other character kept as is) or in single quotes (taken literally); '#' lines and malformed lines
// are skipped; the last assignment of a key wins. False when the key is absent.
bool OsReleaseValue(std::string_view text, std::string_view key, std::string& value);

struct OsInfo {
  int arch = -1;               // 0 x86, 1 x64, 2 IA-64, -1 other
  std::string machine;         // uname machine ("x86_64")
  std::string kernelName;      // uname sysname ("Linux")
  std::string kernelVersion;   // uname release ("6.1.0-18-amd64")
  std::string prettyName;      // PRETTY_NAME, else NAME, else "Linux"
  std::string name;            // prettyName + " (x64)", " (ia64)", " (32-bits)" or " (<machine>)"
  bool supported = false;      // Linux on x86-64
};

// Builds the facts from an os-release text and uname's sysname, release and machine.
OsInfo MakeOsInfo(std::string_view osRelease, std::string_view sysname, std::string_view release,
                  std::string_view machine);

// The running system's facts: "${ROOT}/etc/os-release", else "${ROOT}/usr/lib/os-release", and
// uname. Read on the first call and kept (later calls return the same object).
const OsInfo& DetectOs();
// Reads the facts afresh (no caching).
OsInfo ReadOsInfo();

inline bool Is64BitOs() { return DetectOs().arch == 1 || DetectOs().arch == 2; }
inline bool IsSupportedSystem() { return DetectOs().supported; }
inline const std::string& OsName() { return DetectOs().name; }

}  // namespace korv
