// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "platform/resources.h"
#include "tests/unit/platform2/temproot.h"

namespace korv {
namespace {

// Checks that files built into the program are found by number and come back byte for byte, both
// in memory and when extracted to disk. SourceFile reads the originals from the test data folder
// as the expected content, and unknown numbers must give no value or code 2.
std::string SourceFile(const char* name) {
  return test::ReadHostFile(std::string(KORV_PLATFORM_TESTDATA) + "/resources/" + name);
}

TEST(Resources, EmbeddedFilesAreFoundByNumber) {
  auto names = ResourceTableNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "TestResources"), names.end());
  struct Row {
    int id;
    const char* file;
  };
  for (const Row& r : {Row{7, "one.txt"}, Row{21000, "two.bin"}, Row{3, "empty.bin"}}) {
    auto bytes = LoadBinResource(r.id);
    ASSERT_TRUE(bytes.has_value()) << r.id;
    std::string expected = SourceFile(r.file);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()), expected) << r.id;
    auto copy = ReadBinResource(r.id);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(std::string(copy->begin(), copy->end()), expected);
  }
  // SourceFile returns an empty string for a file it cannot open, so the fixed size also proves
  // that the original was really read.
  EXPECT_EQ(SourceFile("two.bin").size(), 13u);  // the fixture holds a NUL and high bytes
  EXPECT_FALSE(LoadBinResource(8).has_value());
  EXPECT_FALSE(ReadBinResource(-1).has_value());
}

TEST(Resources, ExtractWritesTheBytesWithTheMode) {
  test::TempRoot root;
  std::string target = root.Host("/program");
  EXPECT_EQ(ExtractBinResource(21000, target, 0700), 0);
  EXPECT_EQ(test::ReadHostFile(target), SourceFile("two.bin"));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Mode 0700 has no group or other bits, so a usual umask cannot change the result.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(ExtractBinResource(8, root.Host("/missing"), 0600), 2);
  EXPECT_EQ(test::ReadHostFile(root.Host("/missing")), "");
}

}  // namespace
}  // namespace korv
