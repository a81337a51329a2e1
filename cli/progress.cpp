// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "engine/clstep.h"
#include "engine/currentpath.h"
#include "platform/utf16.h"

namespace korv::cli {

// Hours are not folded into days, so 3725 gives "01:02:05" and 360000 gives "100:00:00".
std::string ClockText(uint32_t s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", s / 3600, (s / 60) % 60, s % 60);
  return buf;
}

// Cuts out the middle: with width 20, "C:\Windows\System32\a.dll" has the tail "\a.dll" (6), so
// head is 11 and the result is "C:\Windows\...\a.dll".
std::string ShortenPath(const std::string& path, size_t width) {
  if (path.size() <= width) return path;
  size_t last = path.find_last_of('\\');
  std::string tail = last == std::string::npos ? path : path.substr(last);
  // With three or fewer characters left for the start, only the end of the path is kept behind the
  // dots.
  if (tail.size() + 6 >= width) return "..." + path.substr(path.size() - (width > 3 ? width - 3 : 0));
  size_t head = width - tail.size() - 3;
  return path.substr(0, head) + "..." + tail;
}

ProgressDisplay::ProgressDisplay(ProgressMode mode, const clStep& root)
    : mode_(mode), tty_(isatty(STDERR_FILENO) != 0), root_(root) {
  if (mode_ == ProgressMode::Auto && !tty_) mode_ = ProgressMode::Plain;
}

void ProgressDisplay::Refresh() {
  if (mode_ == ProgressMode::None) return;
  const_cast<clStep&>(root_).Tick();
  float percent = root_.GetPercent();
  uint32_t elapsed = 0, total = 0;
  root_.GetTimes(percent, elapsed, total);
  // The subtraction is unsigned, so a total at or below elapsed has to give 0 here or it would
  // wrap.
  uint32_t remaining = total > elapsed ? total - elapsed : 0;
  std::string path = Utf16ToUtf8(CurrentPath().Get());
  char head[96];
  std::snprintf(head, sizeof head, "%5.1f%%  elapsed %s  remaining %s  ", static_cast<double>(percent),
                ClockText(elapsed).c_str(), percent > 0.0f ? ClockText(remaining).c_str() : "--:--:--");
  if (mode_ == ProgressMode::Auto) {
    struct winsize ws {};
    size_t cols = (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) ? ws.ws_col : 80;
    std::string line = head;
    // One column stays free: filling the last one could wrap the line, and "\r" would then return
    // to the wrong row.
    size_t room = cols > line.size() + 1 ? cols - line.size() - 1 : 0;
    line += ShortenPath(path, room);
    // Padding to cols - 1 wipes what a longer previous line left behind.
    std::fprintf(stderr, "\r%-*s", static_cast<int>(cols > 1 ? cols - 1 : 1), line.c_str());
    std::fflush(stderr);
    drawn_ = true;
  } else {
    // Plain mode prints when the whole percent changes; lastPercent_ starts at -1, so 0% is
    // printed too.
    int p = static_cast<int>(percent);
    if (p == lastPercent_) return;
    lastPercent_ = p;
    std::fprintf(stderr, "%s%s\n", head, path.c_str());
    std::fflush(stderr);
  }
}

void ProgressDisplay::Finish() {
  if (mode_ == ProgressMode::Auto && drawn_) {
    std::fprintf(stderr, "\n");
    drawn_ = false;
  }
}

}  // namespace korv::cli
