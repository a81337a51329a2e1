// SPDX-License-Identifier: GPL-3.0-or-later
// The root prefix that every machine path goes through.
#include "platform/rootprefix.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace korv {
namespace {

struct RootCase {
  const char* root;  // nullptr: unset
  const char* path;
  const char* under;
  const char* stripped;  // StripRoot(under)
};

TEST(RootPrefix, Table) {
  const RootCase cases[] = {
      {nullptr, "/sys/block", "/sys/block", "/sys/block"},
      {"", "/sys/block", "/sys/block", "/sys/block"},
      {"/", "/etc/NORV", "/etc/NORV", "/etc/NORV"},
      {"/tmp/r", "/sys/block", "/tmp/r/sys/block", "/sys/block"},
      {"/tmp/r//", "/dev/loop0", "/tmp/r/dev/loop0", "/dev/loop0"},
      {"/tmp/r", "relative/x", "relative/x", "relative/x"},
      {"/tmp/r", "/", "/tmp/r/", "/"},
  };
  for (const auto& c : cases) {
    if (c.root) setenv("KORVANTHEL_ROOT", c.root, 1); else unsetenv("KORVANTHEL_ROOT");
    EXPECT_EQ(UnderRoot(c.path), c.under) << (c.root ? c.root : "(unset)") << " " << c.path;
    EXPECT_EQ(StripRoot(c.under), c.stripped) << c.under;
  }
  // A path that merely shares the prefix's letters is not below it.
  setenv("KORVANTHEL_ROOT", "/tmp/r", 1);
  EXPECT_EQ(StripRoot("/tmp/rx/sys"), "/tmp/rx/sys");
  EXPECT_EQ(StripRoot("/tmp/r"), "/");
  unsetenv("KORVANTHEL_ROOT");
}

}  // namespace
}  // namespace korv
