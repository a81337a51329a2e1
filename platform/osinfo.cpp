// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/osinfo.h"

#include <sys/utsname.h>

#include "platform/atomicfile.h"
#include "platform/rootprefix.h"

namespace korv {

namespace {

// Builds the description of the running system from os-release text and the uname fields. DetectOs
// caches what ReadOsInfo gathers, and ReadOsInfo hands the raw strings to MakeOsInfo, which does
// no I/O of its own and so can be called with any input. MakeOsInfo takes the display name through
// OsReleaseValue, which scans line by line and passes each matching value to DecodeValue.
bool ValidKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return !(k.front() >= '0' && k.front() <= '9');
}

// Decodes one value; false when malformed (an unclosed quote, text after a closing quote).
bool DecodeValue(std::string_view v, std::string& out) {
  out.clear();
  if (v.empty()) return true;
  if (v.front() == '\'') {
    // Single quotes know no escapes, so the next quote must be the last character: 'a b' gives a
    // b, while 'a'b is malformed.
    size_t close = v.find('\'', 1);
    if (close == std::string_view::npos || close + 1 != v.size()) return false;
    out = v.substr(1, close - 1);
    return true;
  }
  if (v.front() == '"') {
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') return i + 1 == v.size();
      if (c == '\\' && i + 1 < v.size()) {
        char n = v[i + 1];
        // Only these four characters lose their backslash, as in a shell's double quotes: "a\$b"
        // gives a$b, but "a\nb" keeps both the backslash and the n.
        if (n == '"' || n == '\\' || n == '$' || n == '`') {
          out += n;
          ++i;
          continue;
        }
      }
      out += c;
    }
    return false;
  }
  // Unquoted: a single word; backslash escapes the next character.
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == ' ' || c == '\t' || c == '"' || c == '\'') return false;
    if (c == '\\' && i + 1 < v.size()) c = v[++i];
    out += c;
  }
  return true;
}

// Removing the carriage return as well lets text with CR LF line ends decode; otherwise it would
// count as text after a closing quote.
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The last well-formed assignment wins, as when a shell sources the file. Malformed lines are
// skipped without undoing an earlier match, and value stays untouched when nothing matches.
bool OsReleaseValue(std::string_view text, std::string_view key, std::string& value) {
  bool found = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = TrimSpaces(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    // Without a further newline, pos moves one past the end to stop the loop; pos equal to the
    // size still passes, giving one harmless empty line after a final newline.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != key || !ValidKey(line.substr(0, eq))) continue;
    std::string v;
    if (!DecodeValue(line.substr(eq + 1), v)) continue;
    value = std::move(v);
    found = true;
  }
  return found;
}

OsInfo MakeOsInfo(std::string_view osRelease, std::string_view sysname, std::string_view release,
                  std::string_view machine) {
  OsInfo info;
  info.kernelName = sysname;
  info.kernelVersion = release;
  info.machine = machine;
  if (machine == "x86_64" || machine == "amd64")
    info.arch = 1;
  else if (machine == "ia64")
    info.arch = 2;
  else if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686")
    info.arch = 0;
  std::string pretty;
  // An empty value counts as missing, so PRETTY_NAME="" falls through to NAME and then to "Linux".
  if ((!OsReleaseValue(osRelease, "PRETTY_NAME", pretty) || pretty.empty()) &&
      (!OsReleaseValue(osRelease, "NAME", pretty) || pretty.empty()))
    pretty = "Linux";
  info.prettyName = pretty;
  switch (info.arch) {
    case 1: info.name = pretty + " (x64)"; break;
    case 2: info.name = pretty + " (ia64)"; break;
    case 0: info.name = pretty + " (32-bits)"; break;
    default:
      // Another architecture is named as it is, not passed off as 32-bit.
      info.name = pretty + (machine.empty() ? std::string(" (unknown)") : " (" + std::string(machine) + ")");
  }
  info.supported = sysname == "Linux" && info.arch == 1;
  return info;
}

OsInfo ReadOsInfo() {
  std::string text;
  if (ReadWholeFileNoFollow(UnderRoot("/etc/os-release"), text, 1u << 20) != 0)
    ReadWholeFileNoFollow(UnderRoot("/usr/lib/os-release"), text, 1u << 20);
  struct utsname u {};
  // Without uname data the system name is empty, so supported comes out false.
  if (::uname(&u) != 0) return MakeOsInfo(text, "", "", "");
  return MakeOsInfo(text, u.sysname, u.release, u.machine);
}

const OsInfo& DetectOs() {
  // Initialized once, on the first call, even with several threads calling; later changes to the
  // files are not seen.
  static const OsInfo info = ReadOsInfo();
  return info;
}

}  // namespace korv
