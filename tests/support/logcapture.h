// SPDX-License-Identifier: GPL-3.0-or-later
// Captures the clone log's lines in memory for assertions (UTF-8, without time stamp).
#pragma once
#include <string>
#include <vector>

namespace korv::test {

class LogCapture {
 public:
  LogCapture();   // starts capturing and resets ErrorCount
  ~LogCapture();  // stops capturing
  std::vector<std::string> Lines() const;
  std::vector<std::string> Errors() const;  // lines written as error lines
  bool Has(const std::string& fragment) const;  // some line contains the fragment
  std::string Dump() const;                     // all lines, for failure messages
};

}  // namespace korv::test
