// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/privileges.h"

namespace korv {
namespace {

// Sets environment variables for one scope and restores them afterwards.
class EnvScope {
 public:
  // Tests the check for root, the account that started the program, and the restart through
  // pkexec. The account test changes the real environment through EnvScope, which remembers each
  // variable before its first change and puts it back at scope end. The restart test works on
  // FakeSystem instead, whose hooks answer from its own lists and map, so no process is started
  // and the real environment stays as it is.
  void Set(const char* name, const char* value) {
    // Only the first change saves the old value; a later one would save the test's own value.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // nullopt stands for a variable that was not set, which differs from one set to an empty
      // string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvScope() {
    for (auto& [name, v] : saved_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Privileges, RootIsEffectiveUidZero) {
  EXPECT_EQ(IsRoot(), ::geteuid() == 0);
  EXPECT_EQ(EnableAllPrivileges(), ::geteuid() == 0);
}

TEST(Privileges, InvokingAccountTable) {
  if (::geteuid() != 0) GTEST_SKIP() << "SUDO_USER and PKEXEC_UID count only when running as root";
  struct passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "this machine has no user nobody";
  // The fields are copied at once because getpwnam returns static storage that a later account
  // lookup may overwrite.
  const uid_t nobodyUid = nobody->pw_uid;
  const gid_t nobodyGid = nobody->pw_gid;
  const std::string nobodyHome = nobody->pw_dir;
  struct Row {
    const char* sudoUser;
    const char* pkexecUid;
    const char* name;
    uid_t uid;
    bool rootForOther;
  };
  // Must outlive the rows, which keep only the pointer from c_str().
  const std::string nobodyUidText = std::to_string(nobodyUid);
  // A usable SUDO_USER comes before PKEXEC_UID, as the row with uid 0 beside nobody shows. An
  // unknown name, a number with trailing letters such as 12abc, or empty text falls back to root,
  // and then rootForOther is false.
  const Row rows[] = {
      {"nobody", nullptr, "nobody", nobodyUid, true},
      {nullptr, nobodyUidText.c_str(), "nobody", nobodyUid, true},
      {"nobody", "0", "nobody", nobodyUid, true},   // SUDO_USER first
      {nullptr, nullptr, "root", 0, false},
      {"root", nullptr, "root", 0, false},
      {"no-such-user-korv", nullptr, "root", 0, false},
      {nullptr, "12abc", "root", 0, false},
      {"", "", "root", 0, false},
  };
  for (const Row& r : rows) {
    EnvScope env;
    // Both variables are set or removed in each row, so values from a test run under sudo cannot
    // leak in.
    env.Set("SUDO_USER", r.sudoUser);
    env.Set("PKEXEC_UID", r.pkexecUid);
    UserAccount a = GetInvokingAccount();
    SCOPED_TRACE(std::string(r.sudoUser ? r.sudoUser : "-") + "/" + (r.pkexecUid ? r.pkexecUid : "-"));
    EXPECT_EQ(a.name, r.name);
    EXPECT_EQ(a.uid, r.uid);
    EXPECT_EQ(a.rootForOther, r.rootForOther);
    if (r.uid == nobodyUid) {
      EXPECT_EQ(a.gid, nobodyGid);
      EXPECT_EQ(a.home, nobodyHome);
    }
  }
}

struct FakeSystem {
  std::map<std::string, std::string> env;
  std::vector<std::string> executables;
  std::vector<std::vector<std::string>> execs;

  // The hooks capture this, so they may be used only while the FakeSystem exists.
  ElevationHooks Hooks(uid_t euid, std::string self) {
    ElevationHooks h;
    h.euid = euid;
    h.selfPath = std::move(self);
    h.pkexecPaths = {"/usr/bin/pkexec", "/bin/pkexec"};
    h.isExecutable = [this](const std::string& p) {
      for (const std::string& e : executables)
        if (e == p) return true;
      return false;
    };
    // Records the arguments and then fails, since a successful exec would never return to the
    // test. The errno set here is what the caller must turn into its result.
    h.exec = [this](const std::string& path, const std::vector<std::string>& argv) {
      EXPECT_EQ(path, argv.front());
      execs.push_back(argv);
      errno = ENOEXEC;
      return -1;
    };
    // The pointer refers to the string in the map and holds only until that entry changes.
    h.getEnv = [this](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    h.setEnv = [this](const char* name, const char* value) { env[name] = value; };
    return h;
  }
};

TEST(Privileges, RerunThroughPkexecTable) {
  const int kExecFailed = ErrnoToCode(ENOEXEC);
  struct Row {
    const char* what;
    uid_t euid;
    const char* self;
    std::vector<std::string> executables;
    std::map<std::string, std::string> env;
    int result;
    std::vector<std::string> argv;  // the one exec expected, empty for none
  };
  // Result 0 means there was nothing to do, 2 that pkexec or an absolute own path is missing, and
  // 5 that a restart was already tried, seen from the marker or from PKEXEC_UID. The last case
  // prevents an endless chain of restarts. With pkexec in both folders, the first in the hook's
  // list is used.
  const Row rows[] = {
      {"already root", 0, "/opt/k/Korvanthel", {"/usr/bin/pkexec"}, {}, 0, {}},
      {"user, pkexec in /usr/bin", 1000, "/opt/k/Korvanthel", {"/usr/bin/pkexec", "/bin/pkexec"}, {},
       kExecFailed, {"/usr/bin/pkexec", "/opt/k/Korvanthel", "--a", "b c"}},
      {"user, pkexec only in /bin", 1000, "/opt/k/Korvanthel", {"/bin/pkexec"}, {},
       kExecFailed, {"/bin/pkexec", "/opt/k/Korvanthel", "--a", "b c"}},
      {"no pkexec", 1000, "/opt/k/Korvanthel", {}, {}, 2, {}},
      {"relative own path", 1000, "Korvanthel", {"/usr/bin/pkexec"}, {}, 2, {}},
      {"unknown own path", 1000, "", {"/usr/bin/pkexec"}, {}, 2, {}},
      {"second time (marker)", 1000, "/opt/k/Korvanthel", {"/usr/bin/pkexec"}, {{kElevationMarker, "1"}}, 5, {}},
      {"started by pkexec yet not root", 1000, "/opt/k/Korvanthel", {"/usr/bin/pkexec"}, {{"PKEXEC_UID", "1000"}}, 5, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeSystem sys;
    sys.executables = r.executables;
    sys.env = r.env;
    // The argument with a blank must arrive as one item, which shows that the command line is not
    // split again.
    EXPECT_EQ(RerunAsRootThroughPkexec({"--a", "b c"}, sys.Hooks(r.euid, r.self)), r.result);
    if (r.argv.empty()) {
      EXPECT_TRUE(sys.execs.empty());
    } else {
      ASSERT_EQ(sys.execs.size(), 1u);
      EXPECT_EQ(sys.execs[0], r.argv);
      // The marker must be in the environment after the attempt; it is what makes a second start
      // give 5.
      EXPECT_EQ(sys.env[kElevationMarker], "1");
    }
  }
}

}  // namespace
}  // namespace korv
