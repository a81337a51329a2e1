// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "engine/leaveout.h"
#include "platform/utf16.h"

namespace korv {
namespace {

TEST(LeaveOut, BuiltInRules) {
  // The list stays empty, so each refusal in the table comes from the rules built into
  // ShouldCopyPath. Rows with and without a drive letter show that the rules look at the path
  // behind the letter.
  const std::vector<std::u16string> none;
  struct Case {
    const char16_t* path;
    bool folder;
    bool copied;
  } cases[] = {
      {u"C:\\", true, true},
      {u"C:\\$RECYCLE.BIN", true, false},
      {u"\\recycler", true, false},
      {u"C:\\.Trashes", true, false},
      {u"C:\\Data\\$RECYCLE.BIN", true, true},  // only in the root
      {u"C:\\SYSTEM VOLUME INFORMATION", true, true},
      {u"C:\\pagefile.sys", false, false},
      {u"\\HIBERFIL.SYS", false, false},
      {u"C:\\Data\\pagefile.sys", false, true},
      {u"C:\\PAGEFILE.SYS", true, true},  // a folder of that name is copied
      {u"C:\\System Volume Information\\{abc}{3808876b-c176-4e48-b7ae-04046e6cc752}", false, false},
      {u"C:\\System Volume Information\\tracking.log", false, true},
      {u"C:\\Users\\bob\\AppData\\Local\\Temp", true, false},
      {u"C:\\Users\\bob\\AppData\\Local\\Temp", false, true},  // a file called Temp stays
      {u"C:\\Users\\bob\\AppData\\Roaming\\Temp", true, true},
      {u"C:\\Users\\bob\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\Cache", true, false},
      {u"\\Users\\a\\AppData\\Local\\Microsoft\\Windows\\Temporary Internet Files", true, false},
      {u"C:\\x\\.", true, false},
  };
  // The path is streamed after the check because a failure would otherwise show two booleans and
  // not the row they belong to.
  for (const auto& c : cases)
    EXPECT_EQ(ShouldCopyPath(none, c.folder, c.path), c.copied) << Utf16ToUtf8(c.path);
}

TEST(LeaveOut, ListEntriesMatchWholePathsWithoutCase) {
  LeaveOutContext c;
  c.driveLetter = 'C';
  // Equal drive and Windows letters bring in the entries for system files; the second context
  // below differs in just this way and gets a shorter list.
  c.windowsLetter = 'C';
  c.systemFolder = u"C:\\Windows\\System32";
  c.windowsFolder = u"C:\\Windows";
  c.commonAppData = u"C:\\ProgramData";
  c.resultFolder = u"C:\\Users\\bob\\Desktop\\Korvanthel_result 01-02-03-04";
  c.hasSelection = true;
  // A trailing backslash makes an entry match a folder only, while one without it matches the
  // file. Prefetch is also an entry that BuildLeaveOutList derives from windowsFolder, so it
  // arrives twice.
  c.excludedPaths = {u"C:\\Users\\Public\\Videos\\", u"C:\\big.iso", u"C:\\Windows\\Prefetch\\"};
  std::vector<std::u16string> list = BuildLeaveOutList(c);
  EXPECT_EQ(list.size(), 10u);  // the duplicate Prefetch entry is added once
  EXPECT_FALSE(ShouldCopyPath(list, true, u"C:\\Windows\\Prefetch"));
  EXPECT_FALSE(ShouldCopyPath(list, false, u"C:\\Windows\\system32\\CONFIG\\system.LOG"));
  EXPECT_FALSE(ShouldCopyPath(list, true, u"C:\\users\\public\\videos"));
  EXPECT_TRUE(ShouldCopyPath(list, false, u"C:\\Users\\Public\\Videos"));  // a file, not the folder
  EXPECT_FALSE(ShouldCopyPath(list, false, u"C:\\BIG.ISO"));
  EXPECT_FALSE(ShouldCopyPath(list, true, u"C:\\Users\\bob\\Desktop\\Korvanthel_result 01-02-03-04"));
  EXPECT_TRUE(ShouldCopyPath(list, true, u"C:\\Windows\\System32"));

  LeaveOutContext d;  // another volume: no system entries
  d.driveLetter = 'D';
  d.windowsLetter = 'C';
  // Letter and extension differ in case from the path queried below, D:\backup\disk.ndm, which
  // must still be refused so that the image being written is not copied into itself.
  d.targetImagePath = u"d:\\backup\\disk.NDM";
  std::vector<std::u16string> dl = BuildLeaveOutList(d);
  EXPECT_EQ(dl.size(), 4u);
  EXPECT_FALSE(ShouldCopyPath(dl, false, u"D:\\backup\\disk.ndm"));
}

}  // namespace
}  // namespace korv
