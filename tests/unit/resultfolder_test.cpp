// SPDX-License-Identifier: GPL-3.0-or-later
// The result folder, the log and the details image are written by root into a folder that belongs
// to the invoking user. Every name there may be a planted link; these tests plant them (as root,
// in a temporary tree, with the system user "nobody" as the invoking user) and check that the
// write is refused with a clear reason and that nothing outside the folder changes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/clfilediskobject.h"
#include "platform/fileutil.h"
#include "platform/logfileutil.h"
#include "tests/support/logcapture.h"
#include "tests/unit/fault_rig.h"

namespace korv {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The result folder names of this minute and the next (a test may cross a minute boundary).
std::vector<std::string> ResultNames() {
  std::vector<std::string> names;
  time_t now = std::time(nullptr);
  for (time_t t : {now, now + 60}) {
    struct tm tmv;
    localtime_r(&t, &tmv);
    char name[64];
    std::snprintf(name, sizeof name, "Korvanthel_result %02i-%02i-%02i-%02i", tmv.tm_mon + 1, tmv.tm_mday,
                  tmv.tm_hour, tmv.tm_min);
    names.push_back(name);
  }
  return names;
}

bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A temporary tree: "desk" (the invoking user's folder, owned by nobody) and "outside" (root's,
// with a victim file that no write of the run may reach).
class ResultFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program's writes as root for another user are tested";
    struct passwd* pw = ::getpwnam("nobody");
    if (!pw || pw->pw_uid == 0) GTEST_SKIP() << "the system user \"nobody\" does not exist";
    nobodyUid_ = pw->pw_uid;
    nobodyGid_ = pw->pw_gid;
    char tmpl[] = "/tmp/korvresXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tree_ = tmpl;
    ASSERT_EQ(::chmod(tree_.c_str(), 0755), 0);
    desk_ = tree_ + "/desk";
    outside_ = tree_ + "/outside";
    ASSERT_EQ(::mkdir(desk_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(desk_.c_str(), nobodyUid_, nobodyGid_), 0);
    ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
    victim_ = outside_ + "/victim";
    std::ofstream(victim_) << "root's secret\n";
    ASSERT_EQ(::chmod(victim_.c_str(), 0600), 0);
    ASSERT_EQ(::stat(victim_.c_str(), &victimBefore_), 0);
    ::unsetenv("PKEXEC_UID");
    ::setenv("SUDO_USER", "nobody", 1);
    SetResultBaseFolder(desk_);
  }
  void TearDown() override {
    CloseCloneLog();
    DiscardCloneLog();
    SetResultBaseFolder("");
    ::unsetenv("SUDO_USER");
    ::unsetenv("PKEXEC_UID");
    ::unsetenv("KORVANTHEL_ROOT");
    if (!tree_.empty()) {
      std::string cmd = "rm -rf '" + tree_ + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
  }
  // The victim and the outside folder are exactly as before.
  void ExpectOutsideUntouched() {
    struct stat st;
    ASSERT_EQ(::stat(victim_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, victimBefore_.st_size);
    EXPECT_EQ(st.st_ino, victimBefore_.st_ino);
    EXPECT_EQ(ReadAll(victim_), "root's secret\n");
    for (const auto& n : ResultNames()) {
      struct stat s2;
      EXPECT_NE(::lstat((outside_ + "/" + n).c_str(), &s2), 0) << n << " was made outside";
      EXPECT_NE(::lstat((outside_ + "/Log.TXT").c_str(), &s2), 0);
    }
    struct stat so;
    ASSERT_EQ(::stat(outside_.c_str(), &so), 0);
    EXPECT_EQ(so.st_uid, 0u);
  }
  // Makes the result folders of this and the next minute as the user would (owned by nobody).
  void MakeUserResultFolders() {
    for (const auto& n : ResultNames()) {
      std::string f = desk_ + "/" + n;
      ASSERT_EQ(::mkdir(f.c_str(), 0755), 0);
      ASSERT_EQ(::chown(f.c_str(), nobodyUid_, nobodyGid_), 0);
    }
  }

  uid_t nobodyUid_ = 0;
  gid_t nobodyGid_ = 0;
  std::string tree_, desk_, outside_, victim_;
  struct stat victimBefore_ {};
};

// A planted name inside the user's folder: how it is planted and what the refusal says.
struct PlantCase {
  const char* what;
  const char* reasonFragment;
};

TEST_F(ResultFolderTest, PlantedNamesAreRefusedAndNothingOutsideIsTouched) {
  const PlantCase cases[] = {
      {"log-symlink", "is a symbolic link"},
      {"log-hardlink", "has other hard links"},
      {"folder-symlink", "is a symbolic link"},
      {"folder-of-other-user", "belongs to another user"},
      {"log-is-folder", "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string cmd = "rm -rf '" + desk_ + "'/Korv*";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string what = c.what;
    if (what == "folder-symlink") {
      for (const auto& n : ResultNames()) ASSERT_EQ(::symlink(outside_.c_str(), (desk_ + "/" + n).c_str()), 0);
    } else if (what == "folder-of-other-user") {
      for (const auto& n : ResultNames()) {
        ASSERT_EQ(::mkdir((desk_ + "/" + n).c_str(), 0777), 0);
        ASSERT_EQ(::chown((desk_ + "/" + n).c_str(), nobodyUid_ + 1, nobodyGid_), 0);
      }
    } else {
      MakeUserResultFolders();
      for (const auto& n : ResultNames()) {
        std::string log = desk_ + "/" + n + "/Log.TXT";
        if (what == "log-symlink") {
          ASSERT_EQ(::symlink(victim_.c_str(), log.c_str()), 0);
        }
        if (what == "log-hardlink") {
          ASSERT_EQ(::link(victim_.c_str(), log.c_str()), 0);
        }
        if (what == "log-is-folder") {
          ASSERT_EQ(::mkdir(log.c_str(), 0755), 0);
        }
      }
    }
    if (what == "log-hardlink") {
      ASSERT_EQ(::stat(victim_.c_str(), &victimBefore_), 0);  // link count grew
    }

    EXPECT_FALSE(OpenCloneLog());
    EXPECT_EQ(ErrorCount.load(), 1);
    EXPECT_NE(CloneLogOpenError().find(c.reasonFragment), std::string::npos) << CloneLogOpenError();
    LogError("must go nowhere");
    CloseCloneLog();
    DiscardCloneLog();
    ExpectOutsideUntouched();
    for (const auto& n : ResultNames()) {
      std::string entry = desk_ + "/" + n;
      if (what == "folder-symlink") {
        EXPECT_TRUE(IsLink(entry)) << "the planted link was removed";
      }
      if (what == "log-symlink") {
        EXPECT_TRUE(IsLink(entry + "/Log.TXT"));
      }
    }
    if (what == "log-hardlink") {
      for (const auto& n : ResultNames()) ::unlink((desk_ + "/" + n + "/Log.TXT").c_str());
      ASSERT_EQ(::stat(victim_.c_str(), &victimBefore_), 0);
    }
  }
}

// The invoking user named either way gets the folder and the log, handed over by descriptor; an
// older log of the same minute that belongs to the user is replaced by a new file.
TEST_F(ResultFolderTest, FolderAndLogBelongToTheInvokingUserAndOldLogIsReplaced) {
  struct Who {
    const char* var;
    std::string value;
  };
  const Who whos[] = {{"SUDO_USER", "nobody"}, {"PKEXEC_UID", std::to_string(nobodyUid_)}};
  for (const auto& w : whos) {
    SCOPED_TRACE(w.var);
    ::unsetenv("SUDO_USER");
    ::setenv(w.var, w.value.c_str(), 1);
    std::string cmd = "rm -rf '" + desk_ + "'/Korv*";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    MakeUserResultFolders();
    std::vector<ino_t> oldInodes;
    for (const auto& n : ResultNames()) {
      std::string log = desk_ + "/" + n + "/Log.TXT";
      std::ofstream(log) << "older run";
      ASSERT_EQ(::chown(log.c_str(), nobodyUid_, nobodyGid_), 0);
      struct stat st;
      ASSERT_EQ(::stat(log.c_str(), &st), 0);
      oldInodes.push_back(st.st_ino);
    }
    ASSERT_TRUE(OpenCloneLog()) << CloneLogOpenError();
    LogText("Clone Start");
    CloseCloneLog();
    struct stat st;
    ASSERT_EQ(::stat(ResultFolderPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobodyUid_);
    ASSERT_EQ(::stat(LogFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobodyUid_);
    EXPECT_EQ(st.st_nlink, 1u);
    std::string text = ReadAll(LogFilePath());
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(text[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(text[1]), 0xFE);
    EXPECT_EQ(text.find("older run"), std::string::npos);
    ExpectOutsideUntouched();
    ::unsetenv(w.var);
  }
}

// Between the run and the clean-up the user swaps the result folder for a link to a folder of
// root's that holds a "Log.TXT": the clean-up removes only the run's own log.
TEST_F(ResultFolderTest, DiscardDoesNotFollowASwappedFolder) {
  ASSERT_TRUE(OpenCloneLog()) << CloneLogOpenError();
  CloseCloneLog();
  const std::string folder = ResultFolderPath();
  const std::string moved = desk_ + "/moved";
  std::ofstream(outside_ + "/Log.TXT") << "root's log";
  ASSERT_EQ(::rename(folder.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), folder.c_str()), 0);
  DiscardCloneLog();
  EXPECT_EQ(ReadAll(outside_ + "/Log.TXT"), "root's log");
  EXPECT_TRUE(IsLink(folder));
  struct stat st;
  EXPECT_NE(::stat((moved + "/Log.TXT").c_str(), &st), 0) << "the run's own log is removed";
  ASSERT_EQ(::unlink((outside_ + "/Log.TXT").c_str()), 0);
  ExpectOutsideUntouched();
}

// Where the desktop of the invoking user lies decides where result folders go.
TEST_F(ResultFolderTest, DesktopMustLieInsideTheUsersHome) {
  const std::string home = tree_ + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home + "/.config").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home + "/real/Desk").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home + "/theirs").c_str(), 0755), 0);
  for (const char* p : {"", "/.config", "/real", "/real/Desk"})
    ASSERT_EQ(::chown((home + p).c_str(), nobodyUid_, nobodyGid_), 0);
  ASSERT_EQ(::chown((home + "/theirs").c_str(), nobodyUid_ + 1, nobodyGid_), 0);
  ::setenv("KORVANTHEL_ROOT", tree_.c_str(), 1);  // the root-owned fallback lands in the tree

  struct DesktopCase {
    const char* setting;  // XDG_DESKTOP_DIR value; "" leaves user-dirs.dirs out
    std::string link;     // when set, "$HOME/Desktop" is a link to this (absolute or home-relative)
    std::string expected; // the folder the result folders go to
    bool note;            // the log says that the desktop was not used
    bool homeMissing;
  };
  const DesktopCase cases[] = {
      {"\"$HOME/real/Desk\"", "", home + "/real/Desk", false, false},
      {"\"$HOME/Desktop\"", "real/Desk", home + "/real/Desk", false, false},  // a link within the home
      {"\"$HOME/Desktop\"", "/etc", home, true, false},
      {"\"$HOME/Desktop\"", outside_, home, true, false},
      {"\"/etc\"", "", home, true, false},
      {"\"$HOME/theirs\"", "", home, true, false},
      {"\"$HOME/missing\"", "", home, true, false},
      {"", "", tree_ + "/var/log/Korvanthel", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    ::unlink((home + "/Desktop").c_str());
    {
      std::ofstream dirs(home + "/.config/user-dirs.dirs");
      if (*c.setting) dirs << "XDG_DESKTOP_DIR=" << c.setting << "\n";
    }
    if (!c.link.empty()) {
      ASSERT_EQ(::symlink(c.link.c_str(), (home + "/Desktop").c_str()), 0);
    }
    InvokingUser user;
    user.uid = nobodyUid_;
    user.gid = nobodyGid_;
    user.home = c.homeMissing ? tree_ + "/nohome" : home;
    user.rootForOther = true;
    std::string path, note, reason;
    int fd = -1;
    ASSERT_EQ(OpenUserDesktop(user, path, fd, note, reason), 0) << reason;
    EXPECT_EQ(path, c.expected);
    EXPECT_EQ(note.empty(), !c.note) << note;
    if (c.note) {
      EXPECT_NE(note.find(c.expected), std::string::npos) << note;
    }
    struct stat byFd, byPath;
    ASSERT_EQ(::fstat(fd, &byFd), 0);
    ASSERT_EQ(::stat(c.expected.c_str(), &byPath), 0);
    EXPECT_EQ(byFd.st_ino, byPath.st_ino);
    ::close(fd);
  }
  struct stat st;
  ASSERT_EQ(::stat((tree_ + "/var/log/Korvanthel").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // Through the whole log opening: the note is the log's first line, and says where.
  ::setenv("SUDO_USER", "nobody", 1);  // nobody's home (/nonexistent) cannot hold results
  SetResultBaseFolder("");
  ASSERT_TRUE(OpenCloneLog()) << CloneLogOpenError();
  CloseCloneLog();
  EXPECT_EQ(ResultFolderPath().rfind(tree_ + "/var/log/Korvanthel/Korvanthel_result ", 0), 0u) << ResultFolderPath();
  std::string text = ReadAll(LogFilePath());
  std::string ascii;
  for (size_t i = 2; i < text.size(); i += 2) ascii.push_back(text[i]);
  EXPECT_NE(ascii.find("the result folder is made in \"" + tree_ + "/var/log/Korvanthel\""), std::string::npos)
      << ascii;
}

// The details image: a planted "Korvanthel.NDM" link is refused with an error line; without one
// the image is made in the folder and handed to the invoking user.
TEST_F(ResultFolderTest, DetailsImageIsNeverWrittenThroughALink) {
  ASSERT_TRUE(OpenCloneLog()) << CloneLogOpenError();
  const std::string planted = ResultFolderPath() + "/Korvanthel.NDM";
  ASSERT_EQ(::symlink(victim_.c_str(), planted.c_str()), 0);

  test::JobRig rig(20480, {{test::PartContent::kRaw, 2048, 8192}});
  rig.AddTarget(20480);
  ASSERT_TRUE(rig.Build());
  rig.job->Run();
  rig.job->source->detailsWanted = true;
  {
    test::LogCapture log;
    rig.job->WriteDetailsImageAt(ResultFolderFd(), kDetailsImageName, DetailsImagePath());
    ASSERT_EQ(log.Errors().size(), 1u) << log.Dump();
    EXPECT_NE(log.Errors()[0].find("Create details image fail"), std::string::npos) << log.Dump();
    EXPECT_NE(log.Errors()[0].find("is a symbolic link"), std::string::npos) << log.Dump();
  }
  EXPECT_TRUE(IsLink(planted));
  ExpectOutsideUntouched();

  // The same call with the link gone makes a real image owned by the invoking user.
  ASSERT_EQ(::unlink(planted.c_str()), 0);
  {
    test::LogCapture log;
    rig.job->WriteDetailsImageAt(ResultFolderFd(), kDetailsImageName, DetailsImagePath());
    EXPECT_TRUE(log.Errors().empty()) << log.Dump();
  }
  struct stat st;
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, nobodyUid_);
  clFileDiskObject image;
  EXPECT_EQ(image.OpenRead(planted), 0);
  CloseCloneLog();
}

// The image object alone: CreateAt refuses a planted link and a failed image is deleted through
// its folder, not through a path that the user may have redirected.
TEST_F(ResultFolderTest, ImageCreateAtRefusesLinksAndDeletesThroughTheFolder) {
  int folder = ::open(desk_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::symlink(victim_.c_str(), (desk_ + "/x.NDM").c_str()), 0);
  clFileDiskObject image;
  std::string reason;
  EXPECT_NE(image.CreateAt(folder, "x.NDM", desk_ + "/x.NDM", 512, 100, 255, false, &reason), 0);
  EXPECT_NE(reason.find("symbolic link"), std::string::npos) << reason;
  ExpectOutsideUntouched();

  ASSERT_EQ(image.CreateAt(folder, "y.NDM", desk_ + "/y.NDM", 512, 100, 255, false, &reason), 0) << reason;
  // The user moves the folder away and puts a link to root's folder (holding a y.NDM) in its place.
  const std::string moved = tree_ + "/moved";
  ASSERT_EQ(::rename(desk_.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), desk_.c_str()), 0);
  std::ofstream(outside_ + "/y.NDM") << "root's file";
  EXPECT_EQ(image.EndWrite(false), 0);
  EXPECT_EQ(ReadAll(outside_ + "/y.NDM"), "root's file");
  struct stat st;
  EXPECT_NE(::lstat((moved + "/y.NDM").c_str(), &st), 0) << "the unfinished image is deleted";
  ::close(folder);
  ASSERT_EQ(::unlink((outside_ + "/y.NDM").c_str()), 0);
  ASSERT_EQ(::unlink(desk_.c_str()), 0);
  ASSERT_EQ(::rename(moved.c_str(), desk_.c_str()), 0);
  ExpectOutsideUntouched();
}

}  // namespace
}  // namespace korv
