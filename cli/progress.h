// SPDX-License-Identifier: GPL-3.0-or-later
// Terminal progress of a clone run: percent, elapsed, remaining and the current path.
#pragma once
#include <cstdint>
#include <string>

namespace korv {
class clStep;
}

namespace korv::cli {

enum class ProgressMode { Auto, Plain, None };

class ProgressDisplay {
 public:
  ProgressDisplay(ProgressMode mode, const clStep& root);
  // Called about every 800 ms on the main thread.
  void Refresh();
  // Ends an in-place line.
  void Finish();

 private:
  ProgressMode mode_;
  bool tty_;
  const clStep& root_;
  int lastPercent_ = -1;
  bool drawn_ = false;
};

// "hh:mm:ss".
std::string ClockText(uint32_t seconds);
// A path shortened to at most width characters, keeping its start and its last element.
std::string ShortenPath(const std::string& path, size_t width);

}  // namespace korv::cli
