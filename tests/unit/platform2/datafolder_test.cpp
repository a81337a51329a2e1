// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/datafolder.h"
#include "platform/inifile.h"
#include "platform/registryfile.h"
#include "platform/settingsfile.h"
#include "tests/unit/platform2/temproot.h"

namespace korv {
namespace {

using test::ReadHostFile;
using test::TempRoot;

// Runs the data folder, settings and registry calls against a throwaway folder tree and then
// inspects the disk. Each test creates a TempRoot first, because the calls under test take no root
// argument and their paths follow its prefix. A test then prepares a state on disk, makes the
// call, and checks the result code together with what lstat and ReadHostFile find. Constants such
// as this one are paths as the machine sees them; Host turns them into the real path below the
// temporary root.
const char* const kFolder = "/var/lib/NORV/Korvanthel";

// Uses lstat, so a symlink that points to a folder counts as no folder. A missing path gives false
// as well.
bool IsRealFolder(const std::string& host) {
  struct stat st;
  return ::lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(DataFolder, PathsFollowTheRootPrefix) {
  TempRoot root;
  EXPECT_EQ(GetDataFolder(), root.Host(kFolder));
  EXPECT_EQ(GetDataFolder("Other"), root.Host("/var/lib/NORV/Other"));
  EXPECT_EQ(GetSettingsPath(), root.Host("/var/lib/NORV/Korvanthel/Korvanthel.ini"));
  EXPECT_EQ(RegistryFilePath(), root.Host("/etc/NORV/registry.ini"));
}

// Each row builds one state in its own root. MakeDataFolders and CheckTrustedFolder must then
// return the same code, and a file write must succeed exactly when that code is 0.
TEST(DataFolder, MakeAndTrustTable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders owned by another user";
  struct Case {
    const char* name;
    std::function<void(const TempRoot&)> prepare;
    int make;            // MakeDataFolders
    bool folderAfter;    // the data folder is a real folder afterwards
  };
  // Expected codes: 0 when the folder is absent or in order, 80 when a plain file occupies the
  // folder or its parent, 5 for a link, a group- or world-writable folder, or another owner. The
  // last three rows keep folderAfter true: a refused folder is left in place.
  const Case cases[] = {
      {"absent", [](const TempRoot&) {}, 0, true},
      {"present", [](const TempRoot& r) { r.MakeFolder(kFolder); }, 0, true},
      {"file in the way", [](const TempRoot& r) { r.WriteFile(kFolder, "x"); }, 80, false},
      {"file in the way of a parent", [](const TempRoot& r) { r.WriteFile("/var/lib/NORV", "x"); }, 80, false},
      {"symlink",
       [](const TempRoot& r) {
         // The target is a real folder, so the refusal comes from the link itself and not from a
         // dangling target.
         r.MakeFolder("/elsewhere");
         r.MakeFolder("/var/lib/NORV");
         // A failing ASSERT inside this lambda leaves only the lambda; the test body would still
         // go on with the calls.
         ASSERT_EQ(::symlink(r.Host("/elsewhere").c_str(), r.Host(kFolder).c_str()), 0);
       },
       5, false},
      {"symlinked parent",
       [](const TempRoot& r) {
         r.MakeFolder("/elsewhere");
         r.MakeFolder("/var/lib");
         // lstat follows links in the leading parts of a path, so folderAfter false also shows
         // that no folder was made inside /elsewhere through this link.
         ASSERT_EQ(::symlink(r.Host("/elsewhere").c_str(), r.Host("/var/lib/NORV").c_str()), 0);
       },
       5, false},
      {"world-writable 0777",
       [](const TempRoot& r) {
         r.MakeFolder(kFolder);
         // chmod sets the exact bits, whereas the mode given when a folder is created is reduced
         // by the umask.
         ASSERT_EQ(::chmod(r.Host(kFolder).c_str(), 0777), 0);
       },
       5, true},
      {"group-writable parent",
       [](const TempRoot& r) {
         r.MakeFolder(kFolder);
         // Only the parent is changed; the data folder itself keeps its mode, so the code 5 must
         // come from looking at the folders above it too.
         ASSERT_EQ(::chmod(r.Host("/var/lib/NORV").c_str(), 0775), 0);
       },
       5, true},
      {"owned by another user",
       [](const TempRoot& r) {
         r.MakeFolder(kFolder);
         ASSERT_EQ(::chown(r.Host(kFolder).c_str(), 65534, 65534), 0);
       },
       5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    c.prepare(root);
    EXPECT_EQ(MakeDataFolders(), c.make);
    EXPECT_EQ(IsRealFolder(root.Host(kFolder)), c.folderAfter);
    EXPECT_EQ(CheckTrustedFolder(GetDataFolder()), c.make);
    // Files are written only into a trusted folder.
    int w = WriteDataFolderFile("Tollvane", "#!/bin/sh\n", 0700);
    // Only success or failure is compared here; the code itself is printed when the two disagree.
    EXPECT_EQ(w == 0, c.make == 0) << w;
    if (c.make == 0) {
      struct stat st;
      ASSERT_EQ(::lstat(root.Host(std::string(kFolder) + "/Tollvane").c_str(), &st), 0);
      // The mask 07777 drops the file type bits, leaving the permission bits to compare with the
      // requested 0700.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    // Nothing was written through a link.
    EXPECT_EQ(ReadHostFile(root.Host("/elsewhere/Tollvane")), "");
  }
}

TEST(DataFolder, FileNamesMustBePlain) {
  TempRoot root;
  ASSERT_EQ(MakeDataFolders(), 0);
  // The folder exists at this point, so code 87 can only come from the name: empty, a dot name, or
  // one with a slash.
  for (const char* bad : {"", ".", "..", "../escape", "a/b"}) EXPECT_EQ(WriteDataFolderFile(bad, "x", 0600), 87) << bad;
}

TEST(DataFolder, PlantedSymlinksAreNeverFollowed) {
  // Every file these services write as root. A program file of the data folder is replaced
  // (the link itself, not its target); the settings and registry files, which are read first,
  // refuse the link and fail without touching anything.
  TempRoot root;
  // The folder has to exist before the links are planted inside it.
  ASSERT_EQ(MakeDataFolders(), 0);
  root.MakeFolder("/etc/NORV");
  root.WriteFile("/victim", "untouched");
  struct Case {
    const char* name;
    std::string machinePath;
    std::function<bool()> write;
    // Serves twice: as the expected return of write, and as whether a regular file stands where
    // the link was.
    bool replaced;
  };
  const Case cases[] = {
      {"data folder file", std::string(kFolder) + "/Tollvane",
       [] { return WriteDataFolderFile("Tollvane", "program", 0700) == 0; }, true},
      {"settings file", std::string(kFolder) + "/Korvanthel.ini", [] { return WriteLanguage("DEU"); }, false},
      {"registry file", "/etc/NORV/registry.ini",
       [] { return RegWriteValue("HKEY_LOCAL_MACHINE\\Software\\NORV", "Key", RegValue::Sz("v")) == 0; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string host = root.Host(c.machinePath);
    // All rows share one root and one victim, so a write through any of the links would show in
    // the victim's text.
    ASSERT_EQ(::symlink(root.Host("/victim").c_str(), host.c_str()), 0);
    EXPECT_EQ(c.write(), c.replaced);
    struct stat st;
    ASSERT_EQ(::lstat(host.c_str(), &st), 0);
    EXPECT_EQ(S_ISREG(st.st_mode), c.replaced);
    EXPECT_EQ(S_ISLNK(st.st_mode), !c.replaced);
    EXPECT_EQ(ReadHostFile(root.Host("/victim")), "untouched");
  }
  // Reading through the planted links gives the defaults, never the target's text.
  root.WriteFile("/victim", "[Display]\nLang=XXX\n");
  // The settings link from the loop is still there because its write was refused. The victim now
  // holds a valid Lang entry, so following the link would return XXX.
  EXPECT_EQ(ReadLanguage(), "");
}

// The steps build on one file: first none, then a handwritten one, then an equal write, then a
// changed one.
TEST(SettingsFile, ReadAndWriteByTheSettingsRules) {
  TempRoot root;
  // No file: defaults, and nothing is created by reading.
  EXPECT_EQ(ReadLanguage(), "");
  EXPECT_EQ(ReadSourcePreference(), "");
  EXPECT_EQ(ReadIniString(GetSettingsPath(), "Display", "Lang", "ENG"), "ENG");
  EXPECT_FALSE(IsRealFolder(root.Host(kFolder)));
  // An empty current language writes nothing.
  EXPECT_TRUE(WriteLanguage(""));
  EXPECT_FALSE(IsRealFolder(root.Host(kFolder)));

  // Mixed case, blanks around the equals sign and quotes are put in on purpose: the reads below
  // must find FRA without its quotes.
  root.WriteFile(std::string(kFolder) + "/Korvanthel.ini",
                 "; kept\r\n[display]\r\nlang = \"FRA\"\r\n[ORUK]\r\nSource=disk0\r\nEmpty=\r\n");
  EXPECT_EQ(ReadLanguage(), "FRA");
  EXPECT_EQ(ReadSourcePreference(), "disk0");
  EXPECT_EQ(ReadIniString(GetSettingsPath(), "ORUK", "", "def"), "def");      // empty key name
  EXPECT_EQ(ReadIniString(GetSettingsPath(), "ORUK", "Empty", "def"), "");    // stored empty value
  EXPECT_EQ(ReadIniString(GetSettingsPath(), "ORUK", "Absent", "def"), "def");

  // The stored language again: the file is not touched.
  std::string path = GetSettingsPath();
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_TRUE(WriteLanguage("FRA"));
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A replaced file would have a new inode, so an equal number shows that no new file was put in
  // its place.
  EXPECT_EQ(after.st_ino, before.st_ino);

  EXPECT_TRUE(WriteLanguage("DEU"));
  // Only the language line changes: lang = "FRA" becomes lang=DEU, keeping the key's spelling but
  // not the blanks or quotes. The comment, the other section and the CRLF endings stay byte for
  // byte.
  EXPECT_EQ(ReadHostFile(path), "; kept\r\n[display]\r\nlang=DEU\r\n[ORUK]\r\nSource=disk0\r\nEmpty=\r\n");
  EXPECT_EQ(ReadLanguage(), "DEU");
}

TEST(SettingsFile, WriteFailsQuietlyInAnUntrustedFolder) {
  TempRoot root;
  root.MakeFolder(kFolder);
  // Mode 0777 is the state that the table above expects to be refused with 5; here the settings
  // writer must turn it into a plain false.
  ASSERT_EQ(::chmod(root.Host(kFolder).c_str(), 0777), 0);
  EXPECT_FALSE(WriteLanguage("DEU"));
  EXPECT_EQ(ReadHostFile(GetSettingsPath()), "");
}

}  // namespace
}  // namespace korv
