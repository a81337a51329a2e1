// SPDX-License-Identifier: GPL-3.0-or-later
// JSON string literals of the command line's --json output.
#include <gtest/gtest.h>

#include "cli/jsontext.h"

namespace korv::cli {
namespace {

TEST(JsonString, EscapesAndPassesUtf8Through) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nCR\r", "\"tab\\u0009here\\u000aCR\\u000d\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"del\x7f", "\"del\\u007f\""},
      {"M\xC3\xBCller \xE7\xA3\x81\xE7\x9B\x98 \xF0\x9F\x92\xBE", "\"M\xC3\xBCller \xE7\xA3\x81\xE7\x9B\x98 \xF0\x9F\x92\xBE\""},
      // Latin-1 bytes, a lone continuation byte, a cut sequence, an overlong slash, a surrogate.
      {"M\xFCller", "\"M\\ufffdller\""},
      {"\x80x", "\"\\ufffdx\""},
      {"ab\xE7\xA3", "\"ab\\ufffd\\ufffd\""},
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korv::cli
