// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/atomicfile.h"
#include "platform/inifile.h"
#include "tests/unit/platform2/temproot.h"

namespace korv {
namespace {

using test::ReadHostFile;
using test::TempRoot;

// Checks how IniFile parses, edits and saves. Text enters through LoadText or Load, Set and the
// remove calls change only the document in memory, and Save puts it on disk, where golden files,
// inodes, times and modes are compared. One test replaces the write function for the whole process
// and must put the default back after each save. Golden reads an expected or input text from the
// test data folder.
std::string Golden(const std::string& name) { return ReadHostFile(std::string(KORV_PLATFORM_TESTDATA) + "/golden/" + name); }

// One text holds the odd forms together, so the rows also show how lines affect each other. Text()
// at the end must still equal the input, including its mix of CRLF and LF endings.
TEST(IniFile, ReadsByPrivateProfileRules) {
  const std::string text =
      "top=before any section\r\n"
      "; comment=not a key\r\n"
      "[Display]\r\n"
      "  Lang  =  DEU  \r\n"
      "lang=second wins never\r\n"
      "Quoted=\"a b\"\r\n"
      "Single='x'\r\n"
      "Inner=a\"b\"\r\n"
      "Half=\"open\r\n"
      "Twice=\"\"two\"\"\r\n"
      "Empty=\r\n"
      "junk line\r\n"
      "#hash=comment\r\n"
      "Eq=a=b\n"
      "[display]\n"
      "Other=hidden by the first section\n"
      "[ Spaced ]\n"
      "k=v\n"
      "[Broken\n"
      "x=belongs to Spaced\n";
  IniFile ini;
  ini.LoadText(text);
  struct Row {
    const char* section;
    const char* key;
    bool found;
    const char* value;
  };
  // The first of two equal keys wins, so Lang is DEU, and the second [display] section is hidden
  // altogether. One matching outer pair of quotes is removed: ""two"" gives "two" with quotes,
  // while a"b" and "open stay as they are. [Broken has no closing bracket, so it opens no section
  // and x belongs to Spaced.
  const Row rows[] = {
      {"Display", "Lang", true, "DEU"},     {"DISPLAY", "LANG", true, "DEU"},
      {"Display", "Quoted", true, "a b"},   {"Display", "Single", true, "x"},
      {"Display", "Inner", true, "a\"b\""}, {"Display", "Half", true, "\"open"},
      {"Display", "Twice", true, "\"two\""}, {"Display", "Empty", true, ""},
      {"Display", "Eq", true, "a=b"},       {"Display", "junk line", false, ""},
      {"Display", "#hash", false, ""},      {"Display", "Other", false, ""},
      {"", "top", false, ""},               {"Display", "", false, ""},
      {"Spaced", "k", true, "v"},           {"Spaced", "x", true, "belongs to Spaced"},
      {"Missing", "k", false, ""},          {"Display", "; comment", false, ""},
  };
  for (const Row& r : rows) {
    std::string v = "unchanged";
    EXPECT_EQ(ini.Get(r.section, r.key, v), r.found) << r.section << "/" << r.key;
    // For a key that is not found only the false result counts here; the content of v is not
    // checked.
    if (r.found) {
      EXPECT_EQ(v, r.value) << r.section << "/" << r.key;
    }
    EXPECT_EQ(ini.Value(r.section, r.key, "def"), r.found ? r.value : "def") << r.section << "/" << r.key;
  }
  // The repeated section is listed once under its first spelling, and the blanks inside [ Spaced ]
  // are trimmed.
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"Display", "Spaced"}));
  // The second lang, the junk line and both comment forms are missing from the list, which follows
  // the order in the text.
  EXPECT_EQ(ini.Keys("display"),
            (std::vector<std::string>{"Lang", "Quoted", "Single", "Inner", "Half", "Twice", "Empty", "Eq"}));
  EXPECT_EQ(ini.Text(), text);  // an unchanged document writes back byte for byte
}

TEST(IniFile, WritesMatchGoldenFiles) {
  struct Case {
    // Selects the pair of golden files: name.in.ini is loaded and name.out.ini is the expected
    // result.
    const char* name;
    std::function<void(IniFile&)> edit;
  };
  const Case cases[] = {
      {"crlf",
       [](IniFile& ini) {
         EXPECT_TRUE(ini.Set("display", "LANG", "DEU"));  // existing spelling kept
         EXPECT_TRUE(ini.Set("Display", "Size", "12"));
         EXPECT_TRUE(ini.Set("Other", "a", "quoted"));  // equal to the stored value: line untouched
         EXPECT_TRUE(ini.Set("ORUK", "Source", "disk 1"));
       }},
      {"noeol",
       [](IniFile& ini) {
         EXPECT_TRUE(ini.Set("a", "z", "3"));
         EXPECT_TRUE(ini.Set("b", "w", " padded "));
       }},
      {"remove",
       [](IniFile& ini) {
         // Removal ignores case, so the same key in another spelling is already gone on the next
         // line and gives false. The section calls below follow the same pattern.
         EXPECT_TRUE(ini.Remove("KEEP", "k"));
         EXPECT_FALSE(ini.Remove("Keep", "k"));
         EXPECT_TRUE(ini.RemoveSection("drop"));
         EXPECT_FALSE(ini.RemoveSection("Drop"));
         EXPECT_FALSE(ini.Remove("Nowhere", "k"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    std::string in = Golden(std::string(c.name) + ".in.ini");
    // Stops on empty input, which would make the comparison with the golden output meaningless.
    ASSERT_FALSE(in.empty());
    root.WriteFile("/f.ini", in);
    IniFile ini;
    ASSERT_EQ(ini.Load(root.Host("/f.ini")), 0);
    c.edit(ini);
    ASSERT_EQ(ini.Save(root.Host("/f.ini")), 0);
    EXPECT_EQ(ReadHostFile(root.Host("/f.ini")), Golden(std::string(c.name) + ".out.ini"));
    // What was written reads back with the values set.
    IniFile again;
    ASSERT_EQ(again.Load(root.Host("/f.ini")), 0);
    EXPECT_EQ(again.Text(), ini.Text());
  }
}

TEST(IniFile, SetRoundTripsAwkwardValuesAndRefusesBadNames) {
  // Many of these would change if stored bare: the parser trims " lead" and takes the outer quotes
  // off "q". Set has to write them in a form that reads back equal.
  const char* values[] = {"", " lead", "trail ", "\"q\"", "'s'", "\"", "a;b", "x=y", "[z]", "tab\t"};
  IniFile ini;
  for (const char* v : values) {
    ASSERT_TRUE(ini.Set("S", "k", v)) << v;
    // A fresh object parses the text, so the value must survive the written form and not just sit
    // in memory.
    IniFile back;
    back.LoadText(ini.Text());
    EXPECT_EQ(back.Value("S", "k", "absent"), v);
  }
  std::string before = ini.Text();
  struct Bad {
    const char* section;
    const char* key;
    std::string value;
  };
  // Names that would read back as something else are refused: a]b would end the header early, a=b
  // would split at the first equals sign, ;k would be a comment and [k looks like a header. Line
  // breaks and NUL in a value are refused too; the explicit length 3 keeps the NUL in the string.
  const Bad bad[] = {{"", "k", "v"},        {"S", "", "v"},        {"a]b", "k", "v"},   {"S", "a=b", "v"},
                     {"S", "k", "two\nlines"}, {"S", "k", "cr\r"}, {"S\n", "k", "v"},   {"S", "[k", "v"},
                     {"S", ";k", "v"},      {" S", "k", "v"},     {"S", "k ", "v"},    {"S", "k", std::string("a\0b", 3)}};
  for (const Bad& b : bad) EXPECT_FALSE(ini.Set(b.section, b.key, b.value)) << b.section << "/" << b.key;
  // A refused Set must leave the document as it was, not half edited.
  EXPECT_EQ(ini.Text(), before);
}

TEST(IniFile, LoadOfMissingFileIsTwoAndEmpty) {
  TempRoot root;
  IniFile ini;
  // Gives the object content first, so the test can see that a failed Load clears it.
  ini.LoadText("[a]\nb=c\n");
  EXPECT_EQ(ini.Load(root.Host("/absent.ini")), 2);
  EXPECT_TRUE(ini.Sections().empty());
  EXPECT_EQ(ini.Text(), "");
}

TEST(IniFile, EqualWriteKeepsInodeAndModificationTime) {
  TempRoot root;
  root.WriteFile("/s.ini", "[Display]\nLang=ENG\n");
  std::string path = root.Host("/s.ini");
  // Both times are set far in the past, since a rewrite within the same second as the creation
  // would not show in tv_sec. The second entry is the modification time.
  struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  IniFile ini;
  ASSERT_EQ(ini.Load(path), 0);
  // Set reports true for an equal value as well; true means accepted, not changed.
  EXPECT_TRUE(ini.Set("display", "lang", "ENG"));
  ASSERT_EQ(ini.Save(path), 0);
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000);
  // A changed value replaces the file (new inode) and keeps the requested mode.
  EXPECT_TRUE(ini.Set("Display", "Lang", "FRA"));
  ASSERT_EQ(ini.Save(path, 0600), 0);
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadHostFile(path), "[Display]\nLang=FRA\n");
}

// directory_iterator leaves out the dot entries and promises no order, so the result suits
// comparison with a single-entry list.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  return out;
}

// Bytes that FailingWrite still lets through. It is a global because the write hook is a plain
// function pointer without a context, and it has to be set anew before each save.
size_t gFailAfter = 0;
// Imitates a disk that fills up. With a budget of 12 the first call writes at most 12 bytes and
// returns that short count; once the budget is used up, the next call fails with ENOSPC.
ssize_t FailingWrite(int fd, const void* buf, size_t count) {
  if (gFailAfter == 0) {
    errno = ENOSPC;
    return -1;
  }
  size_t n = count < gFailAfter ? count : gFailAfter;
  gFailAfter -= n;
  return ::write(fd, buf, n);
}

TEST(IniFile, WriteFailingMidwayKeepsTheOldFile) {
  TempRoot root;
  const std::string old = "[Display]\nLang=ENG\n";
  root.WriteFile("/s.ini", old);
  std::string path = root.Host("/s.ini");
  IniFile ini;
  ASSERT_EQ(ini.Load(path), 0);
  ini.Set("Display", "Lang", "A much longer value than before so that the write is cut");
  // The cuts fail at once, after one byte, and after 12 bytes, which is the ten-byte header line
  // plus two bytes of the next.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{12}}) {
    gFailAfter = cut;
    SetAtomicWriteFunction(&FailingWrite);
    int r = ini.Save(path);
    // The default is restored before any check, so later saves do not run into the failing
    // function.
    SetAtomicWriteFunction(nullptr);
    EXPECT_EQ(r, 112) << cut;  // ENOSPC
    EXPECT_EQ(ReadHostFile(path), old) << cut;
    EXPECT_EQ(FolderEntries(root.Path()), std::vector<std::string>{"s.ini"}) << "temporary file left";
  }
  // The edit is still in memory after three failed saves, so the same object can be saved again.
  EXPECT_EQ(ini.Save(path), 0);
  EXPECT_EQ(ReadHostFile(path), ini.Text());
}

TEST(IniFile, PlantedSymlinkIsNeitherReadNorWrittenThrough) {
  TempRoot root;
  root.WriteFile("/victim", "secret=1\n");
  ASSERT_EQ(::symlink(root.Host("/victim").c_str(), root.Host("/s.ini").c_str()), 0);
  IniFile ini;
  // Load must report an error for a link even though its target is readable.
  EXPECT_NE(ini.Load(root.Host("/s.ini")), 0);
  ini.Set("Display", "Lang", "ENG");
  // Save does not depend on the failed Load: it puts a new file at the name, where the settings
  // calls, which read first, give up.
  ASSERT_EQ(ini.Save(root.Host("/s.ini")), 0);
  // The link itself was replaced by a regular file; its target is untouched.
  struct stat st;
  ASSERT_EQ(::lstat(root.Host("/s.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadHostFile(root.Host("/victim")), "secret=1\n");
}

}  // namespace
}  // namespace korv
