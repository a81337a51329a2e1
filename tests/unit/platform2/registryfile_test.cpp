// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/registryfile.h"
#include "tests/unit/platform2/temproot.h"

namespace korv {
namespace {

using test::ReadHostFile;
using test::TempRoot;

// Exercises a registry kept as a text file, both through a RegistryFile held in memory and through
// the Reg functions, which work on the file directly. A RegistryFile sees the file's content only
// after Load and changes it only by Save, so the order of these calls matters when the two are
// mixed. Tests that touch the file first create a TempRoot, which gives them a private place for
// it. Results are numeric codes: 0 for success, 2 for a missing key or value, 1 for malformed
// text, 11 for a wrong type, 87 for a bad argument and 5 for denied access.
const char* const kKey = "HKEY_LOCAL_MACHINE\\Software\\NORV\\Korvanthel";

TEST(RegistryFile, TypedValuesRoundTripThroughTheFile) {
  TempRoot root;
  // The rows probe what a text form can lose: a backslash before n or 0 that must not come back as
  // a control character, outer spaces, an empty last item, and an empty list as opposed to a list
  // with one empty item. Their order matters too, since the names are compared in it later.
  const std::pair<const char*, RegValue> values[] = {
      {"Plain", RegValue::Sz("1.02.03")},
      {"", RegValue::Sz("the default value")},
      {"Escapes", RegValue::Sz("C:\\dir\\n not a newline\nreal newline\r\\0")},
      {"Padded", RegValue::Sz("  spaces and \"quotes\"  ")},
      {"EmptySz", RegValue::Sz("")},
      {"Count", RegValue::Dword(42)},
      {"Max", RegValue::Dword(0xFFFFFFFFu)},
      {"Paths", RegValue::MultiSz({"/opt/a", "with\\backslash", ""})},
      {"NoItems", RegValue::MultiSz({})},
      {"Blob", RegValue::Binary({0x00, 0xFF, 0x10, 0x7F})},
      {"EmptyBlob", RegValue::Binary({})},
  };
  for (const auto& [name, v] : values) EXPECT_EQ(RegWriteValue(kKey, name, v), 0) << name;
  struct stat st;
  // lstat looks at the path itself, so a symbolic link in place of the file would not pass the
  // mode check.
  ASSERT_EQ(::lstat(RegistryFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  RegistryFile reg;
  ASSERT_EQ(reg.Load(), 0);
  for (const auto& [name, v] : values) {
    RegValue back;
    ASSERT_EQ(reg.ReadValue(kKey, name, back), 0) << name;
    EXPECT_TRUE(back == v) << name;
    // The same key in other letter case and with a trailing backslash must still be found, and
    // passing v.type makes the read demand the stored type.
    EXPECT_EQ(reg.ReadValue("hkey_local_machine\\SOFTWARE\\norv\\korvanthel\\", name, back, v.type), 0) << name;
  }
  std::vector<std::string> names;
  for (const auto& [name, v] : values) names.push_back(name);
  // Names come back in the order they were written, not sorted: the empty default name stays
  // second.
  EXPECT_EQ(reg.ValueNames(kKey), names);

  uint32_t d = 0;
  EXPECT_EQ(RegReadDword(kKey, "Count", d), 0);
  EXPECT_EQ(d, 42u);
  std::string s;
  EXPECT_EQ(RegReadString(kKey, "Plain", s), 0);
  EXPECT_EQ(s, "1.02.03");
  std::vector<std::string> items;
  EXPECT_EQ(RegReadMultiString(kKey, "Paths", items), 0);
  EXPECT_EQ(items, (std::vector<std::string>{"/opt/a", "with\\backslash", ""}));
  std::vector<uint8_t> bytes;
  EXPECT_EQ(RegReadBinary(kKey, "Blob", bytes), 0);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0xFF, 0x10, 0x7F}));
}

TEST(RegistryFile, FileFormatIsDocumentedText) {
  RegistryFile reg;
  ASSERT_EQ(reg.WriteValue(kKey, "Version", RegValue::Sz("a\\b")), 0);
  ASSERT_EQ(reg.WriteValue(kKey, "", RegValue::Sz("def")), 0);
  ASSERT_EQ(reg.WriteValue(kKey, "Count", RegValue::Dword(42)), 0);
  ASSERT_EQ(reg.WriteValue(kKey, "Paths", RegValue::MultiSz({"x", "y"})), 0);
  ASSERT_EQ(reg.WriteValue(kKey, "Blob", RegValue::Binary({0, 255})), 0);
  // A dword takes eight hex digits, so 42 becomes 0000002a. Each list item ends in a backslash and
  // the digit 0, two visible characters rather than a NUL, and a backslash inside a string is
  // doubled. The value with the empty name is written as @.
  EXPECT_EQ(reg.Text(),
            "[HKEY_LOCAL_MACHINE\\Software\\NORV\\Korvanthel]\n"
            "Version=sz:a\\\\b\n"
            "@=sz:def\n"
            "Count=dword:0000002a\n"
            "Paths=multi_sz:x\\0y\\0\n"
            "Blob=hex:00ff\n");
}

TEST(RegistryFile, ReadErrorsTable) {
  RegistryFile reg;
  // Damaged lines do not stop the load or spoil their neighbours; each one shows up as code 1 only
  // when that value is read.
  reg.LoadText(
      "[K]\n"
      "sz=sz:text\n"
      "dw=dword:0000002a\n"
      "shortdw=dword:2a\n"
      "badhex=hex:0g\n"
      "oddhex=hex:abc\n"
      "notype=plain\n"
      "unknown=qword:1\n"
      "badescape=sz:a\\q\n"
      "unended=multi_sz:a\\0b\n");
  struct Row {
    const char* key;
    const char* name;
    uint32_t expected;
    int result;
  };
  // An expected type of 0 accepts whatever is stored. With kRegDword, the sound string "sz" gives
  // 11, a mismatch, and not the 1 of unreadable text.
  const Row rows[] = {
      {"K", "sz", 0, 0},           {"K", "sz", kRegSz, 0},        {"K", "sz", kRegDword, 11},
      {"K", "dw", kRegDword, 0},   {"K", "dw", kRegMultiSz, 11},  {"K", "missing", 0, 2},
      {"Nokey", "sz", 0, 2},       {"", "sz", 0, 2},              {"K", "shortdw", 0, 1},
      {"K", "badhex", 0, 1},       {"K", "oddhex", 0, 1},         {"K", "notype", 0, 1},
      {"K", "unknown", 0, 1},      {"K", "badescape", 0, 1},      {"K", "unended", 0, 1},
  };
  for (const Row& r : rows) {
    RegValue v;
    EXPECT_EQ(reg.ReadValue(r.key, r.name, v, r.expected), r.result) << r.key << "/" << r.name;
  }
}

TEST(RegistryFile, KeysAreCreatedListedAndDeletedWithTheirSubkeys) {
  TempRoot root;
  RegistryFile reg;
  ASSERT_EQ(reg.Load(), 0);  // absent file: empty registry
  EXPECT_EQ(reg.CreateKey("HKLM\\Software\\NORV\\Empty"), 0);
  EXPECT_EQ(reg.WriteValue("HKLM\\Software\\NORV\\Korvanthel\\Sub", "v", RegValue::Dword(1)), 0);
  EXPECT_EQ(reg.WriteValue("HKLM\\Software\\Other", "v", RegValue::Dword(2)), 0);
  EXPECT_TRUE(reg.KeyExists("HKLM\\Software"));  // implicit parent
  EXPECT_TRUE(reg.KeyExists("hklm\\software\\norv\\korvanthel"));
  // A parent has to match up to a backslash; being the first letters of "Software" is not enough.
  EXPECT_FALSE(reg.KeyExists("HKLM\\Soft"));
  // Only direct children are listed, so Sub, two levels further down, does not appear.
  EXPECT_EQ(reg.SubKeys("HKLM\\Software"), (std::vector<std::string>{"NORV", "Other"}));
  EXPECT_EQ(reg.SubKeys("HKLM\\Software\\NORV"), (std::vector<std::string>{"Empty", "Korvanthel"}));
  EXPECT_EQ(reg.CreateKey(""), 87);
  EXPECT_EQ(reg.CreateKey("bad]name"), 87);
  // An equals sign ends the name in the file and @ stands for the default value, so neither name
  // could be read back as written.
  EXPECT_EQ(reg.WriteValue("K", "a=b", RegValue::Dword(1)), 87);
  EXPECT_EQ(reg.WriteValue("K", "@", RegValue::Dword(1)), 87);
  // The explicit length 3 keeps the NUL inside the string; without it the literal would end after
  // "a".
  EXPECT_EQ(reg.WriteValue("K", "n", RegValue::Sz(std::string("a\0b", 3))), 87);
  RegValue unknown;
  unknown.type = 11;
  EXPECT_EQ(reg.WriteValue("K", "n", unknown), 87);
  // The deletions below work on the file, so the keys built in memory have to be saved first.
  ASSERT_EQ(reg.Save(), 0);

  EXPECT_EQ(RegDeleteValue("HKLM\\Software\\Other", "v"), 0);
  EXPECT_EQ(RegDeleteValue("HKLM\\Software\\Other", "v"), 2);
  EXPECT_EQ(RegDeleteKey("HKLM\\Software\\NORV"), 0);
  EXPECT_EQ(RegDeleteKey("HKLM\\Software\\NORV"), 2);
  // Loading again replaces the old content of reg, which still held the deleted keys.
  ASSERT_EQ(reg.Load(), 0);
  EXPECT_FALSE(reg.KeyExists("HKLM\\Software\\NORV\\Korvanthel\\Sub"));
  EXPECT_FALSE(reg.KeyExists("HKLM\\Software\\NORV\\Empty"));
  EXPECT_TRUE(reg.KeyExists("HKLM\\Software\\Other"));  // its section remains, now without values
  // The parent HKLM\Software exists only through its subkey and gets no section of its own.
  EXPECT_EQ(ReadHostFile(RegistryFilePath()), "[HKLM\\Software\\Other]\n");
}

TEST(RegistryFile, RefusesAnUntrustedFolder) {
  TempRoot root;
  root.MakeFolder("/etc/NORV");
  // The mode is set explicitly because the process umask would normally take the write bits for
  // group and others away.
  ASSERT_EQ(::chmod(root.Host("/etc/NORV").c_str(), 0777), 0);
  EXPECT_EQ(RegWriteValue(kKey, "v", RegValue::Dword(1)), 5);
  // ReadHostFile also returns an empty string for an absent file, so this holds when nothing was
  // created.
  EXPECT_EQ(ReadHostFile(RegistryFilePath()), "");
}

TEST(RegistryFile, ConcurrentWritersOfTwoProcessesLoseNothing) {
  TempRoot root;
  constexpr int kEach = 40;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      // The child counts failures instead of asserting and leaves through _exit, so it does not
      // run TempRoot's destructor, which would delete the folder while the other processes still
      // use it.
      int bad = 0;
      for (int i = 0; i < kEach; ++i)
        bad += RegWriteValue(kKey, "p" + std::to_string(c) + "_" + std::to_string(i), RegValue::Dword(static_cast<uint32_t>(i))) != 0;
      ::_exit(bad == 0 ? 0 : 1);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  RegistryFile reg;
  ASSERT_EQ(reg.Load(), 0);
  // Names carry the child's number and never collide, so two times 40 writes must leave 80 values;
  // an update overwritten by the other process would lower the count.
  EXPECT_EQ(reg.ValueNames(kKey).size(), 2u * kEach);
}

}  // namespace
}  // namespace korv
