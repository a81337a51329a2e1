// SPDX-License-Identifier: GPL-3.0-or-later
// Runs outside tools (the LVM commands) by absolute path with LC_ALL=C and a fixed PATH, capturing
// their standard output. A fake runner in the tests records argv, replays output and fails on
// demand.
#pragma once
#include <string>
#include <vector>

namespace korv {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv (argv[0] an absolute path). 0 when the tool ran and exited 0; -1 when it ran and
  // failed (no errno to report); else the mapped errno of starting it.
  virtual int Run(const std::vector<std::string>& argv, std::string& output) = 0;
};

// The real runner (posix_spawn, stdin on /dev/null, stderr dropped, its own environment).
class ProcessRunner : public CommandRunner {
 public:
  int Run(const std::vector<std::string>& argv, std::string& output) override;
};

// The absolute path of an LVM tool: $KORVANTHEL_LVM_BIN/<tool> when set, else the first of
// /usr/sbin/<tool>, /sbin/<tool> that exists; empty when none does.
std::string LvmTool(const std::string& tool);

}  // namespace korv
