// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/logcapture.h"

#include <mutex>

#include "platform/logfileutil.h"
#include "platform/utf16.h"

namespace korv::test {

namespace {
// Gathers clone log lines in one process-wide list, which the log observer fills and the query
// methods copy out under the same mutex. Construction empties the list before installing the
// observer, so lines left from an earlier capture cannot mix in; use one capture at a time.
std::mutex g_mutex;
std::vector<std::pair<std::string, bool>> g_lines;
}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
  }
  ErrorCount = 0;
  SetLogObserver([](const std::u16string& line, bool isError) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.emplace_back(Utf16ToUtf8(line), isError);
  });
}

LogCapture::~LogCapture() { SetLogObserver(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<std::string> out;
  for (auto& l : g_lines) out.push_back(l.first);
  return out;
}

std::vector<std::string> LogCapture::Errors() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<std::string> out;
  for (auto& l : g_lines)
    if (l.second) out.push_back(l.first);
  return out;
}

// Searches the copy made by Lines() without locking here: std::mutex is not recursive, so holding
// it around that call would deadlock.
bool LogCapture::Has(const std::string& fragment) const {
  for (auto& l : Lines())
    if (l.find(fragment) != std::string::npos) return true;
  return false;
}

std::string LogCapture::Dump() const {
  std::string s;
  for (auto& l : Lines()) s += l + "\n";
  return s;
}

}  // namespace korv::test
