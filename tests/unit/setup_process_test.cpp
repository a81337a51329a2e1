// SPDX-License-Identifier: GPL-3.0-or-later
// The install and uninstall steps on a temporary root: the files, modes, owners and registry
// values they leave, what a cancel at each progress value leaves, the close request to a running
// program, the checks on the registered installation folder and on the user's desktop.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/registryfile.h"
#include "platform/rootprefix.h"
#include "platform/settingsfile.h"
#include "setup/installprocess.h"
#include "setup/instancelink.h"
#include "setup/runtimecheck.h"
#include "setup/setupfiles.h"
#include "setup/setupplaces.h"

namespace korv::setup {
namespace {

namespace fs = std::filesystem;

// Owner of the mock user's home and desktop, used as uid and gid alike. It differs from 0 so that
// the manifests can tell the user's entries from root's. Giving folders to this id, and expecting
// uid 0 on all the rest, works only when the tests run as root.
constexpr uid_t kUserId = 4242;

// A file that cannot be opened gives an empty string and no error, so a missing file and an empty
// one look the same to the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces an existing file and creates the folders above it. The temporary stream is closed at
// the end of the statement, so the bytes are on disk when the function returns. Errors in opening
// or writing are not reported.
void WriteFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One file system entry as the snapshots compare it. The defaulted comparison takes in all five
// fields. Times and inode numbers are not recorded, so a file rewritten with the same bytes, mode
// and owner counts as unchanged.
struct Entry {
  char type;  // d, f, l
  // The permission bits with setuid, setgid and sticky, without the file type bits.
  unsigned mode;
  uid_t uid;
  gid_t gid;
  // Stays empty for a folder.
  std::string content;  // file bytes or link target
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

// Every path below the root (the runtime folder of locks aside), by machine path.
Tree Snapshot(const std::string& root) {
  Tree t;
  // The iterator does not descend into linked folders by default, so a link to a folder is a
  // single 'l' entry and nothing behind it is listed.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string host = it->path().string();
    // The root has no trailing slash, so the rest keeps its leading one:
    // "/tmp/korv_setup_ab12cd/opt" becomes "/opt".
    const std::string rel = host.substr(root.size());
    // The second test includes the slash, so a sibling such as "/runner" would still be recorded.
    if (rel == "/run" || rel.rfind("/run/", 0) == 0) continue;
    struct stat st;
    ::lstat(host.c_str(), &st);
    // The data comes from lstat, so a link is described itself and not its target. Whatever is
    // neither a folder nor a link is recorded as 'f'.
    Entry e{S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f', static_cast<unsigned>(st.st_mode & 07777),
            st.st_uid, st.st_gid, ""};
    if (e.type == 'f') e.content = ReadFile(host);
    if (e.type == 'l') e.content = fs::read_symlink(it->path()).string();
    t[rel] = e;
  }
  return t;
}

// Failure text with one line per entry. The mode is printed in decimal, so 0755 appears as 493.
std::string Describe(const Tree& t) {
  std::string s;
  for (const auto& [p, e] : t)
    s += std::string(1, e.type) + " " + std::to_string(e.mode) + " " + std::to_string(e.uid) + " " + p + " (" +
         std::to_string(e.content.size()) + " bytes)\n";
  return s;
}

// The paths whose entries differ between two trees, or that only one holds.
std::string Differences(const Tree& a, const Tree& b) {
  // The first pass finds what is gone or changed, the second what is new. Equal trees give an
  // empty string.
  std::string s;
  for (const auto& [p, e] : a) {
    auto it = b.find(p);
    if (it == b.end()) s += "only before: " + p + "\n";
    else if (!(it->second == e)) s += "changed: " + p + "\n";
  }
  for (const auto& [p, e] : b)
    if (!a.count(p)) s += "only after: " + p + "\n";
  return s;
}

// Gives each test its own machine root and a set of hooks that replace the waiting, the user
// lookup and the Cancel button. The hooks capture the fixture and point at its flag, so they must
// not be used after the fixture is gone.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korv_setup_XXXXXX";
    // mkdtemp replaces the X characters in the array itself, so the path is copied out only
    // afterwards. It creates the folder with mode 0700, which the chmod below widens to 0755.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ::chmod(root.c_str(), 0755);
    // The setup code finds the temporary root through this variable, so it is set before the first
    // call into that code, the socket path lookup below.
    setenv("KORVANTHEL_ROOT", root.c_str(), 1);
    home = root + "/home/user";
    desktop = home + "/Desktop";
    // New folders get their mode through the umask, so the modes that the manifest expects are set
    // explicitly below.
    fs::create_directories(desktop);
    ::chmod(home.c_str(), 0755);
    ::chmod(desktop.c_str(), 0755);
    // The shortcut is written only into a desktop folder that belongs to the user; one left to
    // root would be refused.
    ASSERT_EQ(::chown(home.c_str(), kUserId, kUserId), 0);
    ASSERT_EQ(::chown(desktop.c_str(), kUserId, kUserId), 0);
    ::chmod((root + "/home").c_str(), 0755);
    // The waits for a running program cost no time. Tests that count the waits replace this hook.
    hooks.sleep = [](int) {};
    hooks.programSocket = InstanceSocketPath(kProduct);
    hooks.languageCount = 2;
    // The flag is shared, not copied: a test, the progress hook or the pump hook can set it while
    // a run is under way.
    hooks.cancel = &cancel;
    // Takes the place of the real lookup of the invoking user, whose result would depend on how
    // the tests were started.
    hooks.userDesktop = [this] {
      UserDesktop d;
      d.usable = true;
      d.uid = kUserId;
      d.gid = kUserId;
      d.home = home;
      d.folder = desktop;
      return d;
    };
    // The value is recorded before the flag is set, so the value at which Cancel was pressed is
    // still in the list. The run notices the flag at its next check, not inside this call.
    hooks.progress = [this](int p) {
      reported.push_back(p);
      if (p == cancelAt) cancel = true;
    };
  }
  // Removing the tree deletes links themselves and leaves their targets alone. The variable is
  // unset so that it does not point later tests at a deleted root.
  void TearDown() override {
    fs::remove_all(root);
    unsetenv("KORVANTHEL_ROOT");
  }
  // Clears the list so that it holds the values of this run only. The cancel flag is left as it
  // is, because RunInstall resets it itself.
  int Install(bool desktopShortcut = true) {
    reported.clear();
    InstallOptions o;
    o.desktopShortcut = desktopShortcut;
    return RunInstall(o, hooks);
  }
  int Uninstall() {
    reported.clear();
    return RunUninstall(hooks);
  }
  // Turns a machine path, which must begin with a slash, into its place below the temporary root.
  std::string Host(const std::string& machine) const { return root + machine; }

  std::string root, home, desktop;
  std::atomic<bool> cancel{false};
  // No run reports -1, so this value means that Cancel is not pressed.
  int cancelAt = -1;
  std::vector<int> reported;
  SetupHooks hooks;
};

// One line of a manifest. There is no group field: the group is expected to have the same number
// as the owner.
struct Expected {
  const char* path;
  char type;
  unsigned mode;
  uid_t uid;
  std::string content;
};

// The tree after an install with the desktop shortcut and without autostart, including the home
// folders that the fixture made. The menu entries and policies come from the setup code's own
// generators, so a match shows that the right text reached the right file, not that the text is
// valid; WrittenEntriesPassTheirValidators covers that.
std::vector<Expected> InstalledManifest() {
  const Places p = MakePlaces("/opt/Korvanthel");
  const std::string program = ReadFile(SETUP_TEST_PROGRAM);
  const std::string uninstaller = ReadFile(SETUP_TEST_UNINSTALLER);
  const std::string icon = ReadFile(SETUP_TEST_ICON);
  return {
      {"/etc", 'd', 0755, 0, ""},
      {"/etc/NORV", 'd', 0755, 0, ""},
      {"/etc/NORV/registry.ini", 'f', 0600, 0, "*"},
      {"/home", 'd', 0755, 0, ""},
      {"/home/user", 'd', 0755, kUserId, ""},
      {"/home/user/Desktop", 'd', 0755, kUserId, ""},
      {"/home/user/Desktop/Korvanthel.desktop", 'f', 0644, kUserId, ProgramMenuEntry(p)},
      {"/opt", 'd', 0755, 0, ""},
      {"/opt/Korvanthel", 'd', 0755, 0, ""},
      {"/opt/Korvanthel/Korvanthel", 'f', 0755, 0, program},
      {"/opt/Korvanthel/Korvanthel.png", 'f', 0644, 0, icon},
      {"/opt/Korvanthel/Uninstall", 'f', 0755, 0, uninstaller},
      {"/usr", 'd', 0755, 0, ""},
      {"/usr/local", 'd', 0755, 0, ""},
      {"/usr/local/share", 'd', 0755, 0, ""},
      {"/usr/local/share/applications", 'd', 0755, 0, ""},
      {"/usr/local/share/applications/Korvanthel-Korvanthel.desktop", 'f', 0644, 0, ProgramMenuEntry(p)},
      {"/usr/local/share/applications/Korvanthel-Uninstall.desktop", 'f', 0644, 0, UninstallMenuEntry(p)},
      {"/usr/share", 'd', 0755, 0, ""},
      {"/usr/share/polkit-1", 'd', 0755, 0, ""},
      {"/usr/share/polkit-1/actions", 'd', 0755, 0, ""},
      {"/usr/share/polkit-1/actions/org.norv.korvanthel.policy", 'f', 0644, 0, ProgramPolicy(p)},
      {"/usr/share/polkit-1/actions/org.norv.korvanthel.uninstall.policy", 'f', 0644, 0, UninstallPolicy(p)},
  };
}

// Checks both ways: each listed path must be there with its attributes, and each path found must
// be listed. A failed ASSERT ends only this helper, and the calling test goes on.
void ExpectManifest(const Tree& tree, const std::vector<Expected>& manifest) {
  std::set<std::string> listed;
  for (const Expected& e : manifest) {
    listed.insert(e.path);
    auto it = tree.find(e.path);
    // Has to stop here, because the lines below dereference the iterator.
    ASSERT_NE(it, tree.end()) << "missing " << e.path;
    EXPECT_EQ(it->second.type, e.type) << e.path;
    EXPECT_EQ(it->second.mode, e.mode) << e.path;
    EXPECT_EQ(it->second.uid, e.uid) << e.path;
    EXPECT_EQ(it->second.gid, e.uid) << e.path;
    // "*" marks content that is not compared by bytes, as for the registry file, whose values
    // ExpectUninstallValues reads one by one.
    if (e.type == 'f' && e.content != "*") {
      EXPECT_TRUE(it->second.content == e.content) << "content of " << e.path;
    }
  }
  for (const auto& [path, entry] : tree) EXPECT_TRUE(listed.count(path)) << "unexpected " << path;
}

// Expects an install in /opt/Korvanthel, as the paths among the values are fixed.
void ExpectUninstallValues() {
  RegistryFile reg;
  ASSERT_EQ(reg.Load(), 0);
  // Whole KiB of program and uninstaller together, without the icon. The bytes are added before
  // the division: 1000 and 1100 bytes give 2100 / 1024 = 2, while dividing each first would give 0
  // + 1 = 1.
  const uint32_t size = static_cast<uint32_t>((fs::file_size(SETUP_TEST_PROGRAM) + fs::file_size(SETUP_TEST_UNINSTALLER)) / 1024);
  ASSERT_GT(size, 0u);
  const std::vector<std::pair<std::string, RegValue>> values = {
      {"DisplayName", RegValue::Sz("Korvanthel")},
      {"UninstallString", RegValue::Sz("/opt/Korvanthel/Uninstall")},
      {"DisplayIcon", RegValue::Sz("/opt/Korvanthel/Korvanthel")},
      {"Publisher", RegValue::Sz("NORV")},
      {"DisplayVersion", RegValue::Sz("1.00.07")},
      {"VersionMajor", RegValue::Dword(1)},
      {"VersionMinor", RegValue::Dword(0)},
      {"EstimatedSize", RegValue::Dword(size)},
      {"NoModify", RegValue::Dword(1)},
      {"NoRepair", RegValue::Dword(1)},
  };
  std::vector<std::string> names;
  for (const auto& [name, value] : values) {
    names.push_back(name);
    RegValue got;
    ASSERT_EQ(reg.ReadValue(kUninstallKey, name, got), 0) << name;
    EXPECT_TRUE(got == value) << name << " type " << got.type;
  }
  // Fails on an extra value and on a different order too, since the names must come back in the
  // order of the table above.
  EXPECT_EQ(reg.ValueNames(kUninstallKey), names);
  RegValue version;
  ASSERT_EQ(reg.ReadValue(kProductKey, "Version", version, kRegDword), 0);
  // The number is major * 10000 + minor * 100 + patch, so 1.00.07 is 10007.
  EXPECT_EQ(version.dword, 10007u);
  EXPECT_EQ(ReadInstalledVersion(), 10007);
}

// The shell's own lookup exits with 0 only if it finds the command; its output is thrown away.
bool ToolPresent(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(SetupTest, InstallLeavesExactlyTheManifestUnderEveryUmask) {
  // The mask must not show in the result. Under 077 a folder requested with 0755 would come out as
  // 0700, and under 000 a default of 0777 would stay that wide, so the install has to set its
  // modes explicitly.
  for (mode_t mask : {mode_t(000), mode_t(077), mode_t(022)}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    // Only what an install makes is removed. The home and the desktop stay, because their owner
    // was set once in SetUp.
    fs::remove_all(root + "/opt");
    fs::remove_all(root + "/etc");
    fs::remove_all(root + "/usr");
    fs::remove(desktop + "/Korvanthel.desktop");
    // The umask belongs to the whole process, so it is put back before the ASSERT can leave the
    // test.
    mode_t old = ::umask(mask);
    int r = Install();
    ::umask(old);
    ASSERT_EQ(r, 0);
    ExpectManifest(Snapshot(root), InstalledManifest());
    ExpectUninstallValues();
  }
  // The list is that of the last pass, as Install clears it each time. It starts at 5 because no
  // program is running; the wait for one would report values from 0 before that.
  const std::vector<int> steps = {5, 30, 31, 32, 33, 34, 35, 40, 45, 50, 51, 52, 55, 56, 57, 65, 90, 92, 94, 95, 99};
  EXPECT_EQ(reported, steps);
}

TEST_F(SetupTest, WrittenEntriesPassTheirValidators) {
  ASSERT_EQ(Install(), 0);
  // The skip comes after the install, so a failing install is still reported on a machine without
  // the tools.
  if (!ToolPresent("desktop-file-validate") || !ToolPresent("xmllint"))
    GTEST_SKIP() << "SKIPPED: desktop-file-validate or xmllint is not installed";
  for (const char* f : {"/usr/local/share/applications/Korvanthel-Korvanthel.desktop",
                        "/usr/local/share/applications/Korvanthel-Uninstall.desktop",
                        "/home/user/Desktop/Korvanthel.desktop"}) {
    // Error output joins the pipe because the validator can print warnings and still exit with 0.
    // Both the exit status and the empty output are checked.
    std::string cmd = "desktop-file-validate '" + Host(f) + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512];
    std::string out;
    while (fgets(buf, sizeof buf, p)) out += buf;
    // The output is read to its end first. Closing the pipe earlier could end the validator by a
    // signal and spoil its exit status.
    EXPECT_EQ(::pclose(p), 0) << f;
    EXPECT_EQ(out, "") << f;
  }
  for (const char* f : {"/usr/share/polkit-1/actions/org.norv.korvanthel.policy",
                        "/usr/share/polkit-1/actions/org.norv.korvanthel.uninstall.policy"}) {
    // Checks that the XML is well-formed; --nonet keeps the parser from fetching the document type
    // over the network.
    EXPECT_EQ(std::system(("xmllint --noout --nonet '" + Host(f) + "'").c_str()), 0) << f;
  }
  const std::string policy = ReadFile(Host("/usr/share/polkit-1/actions/org.norv.korvanthel.policy"));
  // An active local session must give an administrator's password.
  EXPECT_NE(policy.find("<allow_active>auth_admin</allow_active>"), std::string::npos);
  // pkexec chooses the action by this path, so it must be exactly the installed program's path.
  EXPECT_NE(policy.find("exec.path\">/opt/Korvanthel/Korvanthel</annotate>"), std::string::npos);
  // Without this annotation pkexec drops the display variables and a graphical program cannot open
  // its window.
  EXPECT_NE(policy.find("exec.allow_gui\">true</annotate>"), std::string::npos);
}

// The snapshot holds file contents, so the registry file too must come out byte for byte the same,
// with no value doubled or moved.
TEST_F(SetupTest, SecondInstallGivesTheSameTree) {
  ASSERT_EQ(Install(), 0);
  const Tree first = Snapshot(root);
  ASSERT_EQ(Install(), 0);
  const Tree second = Snapshot(root);
  EXPECT_TRUE(first == second) << Differences(first, second);
}

// One press of Cancel and what it leaves. Only files are listed; folders already made by then are
// not checked.
struct CancelCase {
  int at;            // progress value at which Cancel is pressed
  int result;
  std::set<std::string> present;  // product files present afterwards (fresh machine)
};

TEST_F(SetupTest, CancelLeavesTheStepsDoneSoFar) {
  const std::string u = "/opt/Korvanthel/Uninstall", icon = "/opt/Korvanthel/Korvanthel.png",
                    prog = "/opt/Korvanthel/Korvanthel", reg = "/etc/NORV/registry.ini",
                    mu = "/usr/local/share/applications/Korvanthel-Uninstall.desktop",
                    mp = "/usr/local/share/applications/Korvanthel-Korvanthel.desktop",
                    pu = "/usr/share/polkit-1/actions/org.norv.korvanthel.uninstall.policy",
                    pp = "/usr/share/polkit-1/actions/org.norv.korvanthel.policy",
                    ds = "/home/user/Desktop/Korvanthel.desktop";
  // The uninstaller, its registry values and its menu entry are written before the program. A
  // cancel at 52 or later thus leaves an installation that can be removed through its uninstaller.
  // Equal rows, such as 52, 56 and 65, mean that no file was completed between them. At 99 no
  // check follows any more, so the run succeeds in spite of the cancel.
  const CancelCase cases[] = {
      {5, kCancelled, {}},
      {35, kCancelled, {}},
      {45, kCancelled, {}},
      {50, kCancelled, {u, icon, pu}},
      {51, kCancelled, {u, icon, pu, reg}},
      {52, kCancelled, {u, icon, pu, reg, mu}},
      {56, kCancelled, {u, icon, pu, reg, mu}},
      {65, kCancelled, {u, icon, pu, reg, mu}},
      {90, kCancelled, {u, icon, pu, reg, mu, prog, pp}},
      {92, kCancelled, {u, icon, pu, reg, mu, prog, pp, mp}},
      {94, kCancelled, {u, icon, pu, reg, mu, prog, pp, mp, ds}},
      {99, 0, {u, icon, pu, reg, mu, prog, pp, mp, ds}},
  };
  for (const CancelCase& c : cases) {
    SCOPED_TRACE("cancel at " + std::to_string(c.at));
    // Each row starts from a fresh machine, otherwise files of the row before would count as
    // present.
    for (const char* d : {"/opt", "/etc", "/usr"}) fs::remove_all(root + d);
    fs::remove(desktop + "/Korvanthel.desktop");
    // The flag is still set from the row before, so these runs also depend on RunInstall clearing
    // it at the start.
    cancelAt = c.at;
    EXPECT_EQ(Install(), c.result);
    // No progress may be reported after the cancel was noticed.
    EXPECT_EQ(reported.back(), c.at);
    std::set<std::string> files;
    for (const auto& [path, e] : Snapshot(root))
      if (e.type == 'f') files.insert(path);
    EXPECT_EQ(files, c.present);
  }
  // A cancel cleared at the start: the next run goes through.
  cancelAt = -1;
  cancel = true;
  EXPECT_EQ(Install(), 0);
}

// Installing again first removes the old shortcuts and uninstaller and only later replaces the
// program, so a cancel at 40 falls between the two.
TEST_F(SetupTest, CancelOverAnInstallationRemovesOnlyTheEarlierSteps) {
  ASSERT_EQ(Install(), 0);
  cancelAt = 40;
  EXPECT_EQ(Install(), kCancelled);
  // Shortcuts and the old uninstaller are gone, the old program is still there.
  EXPECT_FALSE(fs::exists(Host("/opt/Korvanthel/Uninstall")));
  EXPECT_FALSE(fs::exists(Host("/usr/local/share/applications/Korvanthel-Korvanthel.desktop")));
  EXPECT_FALSE(fs::exists(desktop + "/Korvanthel.desktop"));
  EXPECT_TRUE(fs::exists(Host("/opt/Korvanthel/Korvanthel")));
  cancelAt = -1;
  // A full run over this half-removed state must end in the same tree as a fresh install.
  ASSERT_EQ(Install(), 0);
  ExpectManifest(Snapshot(root), InstalledManifest());
}

// The old shortcut goes in the removal steps whatever the option says; the option decides only
// whether a new one is written.
TEST_F(SetupTest, WithoutDesktopOptionAnOldShortcutIsRemovedAndNotMade) {
  ASSERT_EQ(Install(true), 0);
  ASSERT_TRUE(fs::exists(desktop + "/Korvanthel.desktop"));
  ASSERT_EQ(Install(false), 0);
  EXPECT_FALSE(fs::exists(desktop + "/Korvanthel.desktop"));
}

// Writing through the link would overwrite a file outside the desktop with root's rights. The link
// itself has to be replaced by a regular file that belongs to the user.
TEST_F(SetupTest, DesktopShortcutNeverFollowsAPlantedLink) {
  const std::string victim = root + "/etc-victim";
  WriteFile(victim, "keep me\n");
  fs::create_symlink(victim, desktop + "/Korvanthel.desktop");
  ASSERT_EQ(Install(), 0);
  EXPECT_EQ(ReadFile(victim), "keep me\n");
  EXPECT_FALSE(fs::is_symlink(desktop + "/Korvanthel.desktop"));
  struct stat st;
  // lstat looks at the shortcut itself, where stat would report the owner of a link's target.
  ASSERT_EQ(::lstat((desktop + "/Korvanthel.desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUserId);
}

TEST_F(SetupTest, DesktopOutsideTheHomeOrOfAnotherOwnerIsSkipped) {
  // Without this, a test run started through sudo would give the resolver a real user.
  ASSERT_EQ(::unsetenv("SUDO_USER"), 0);
  // The real resolver without an invoking user gives nothing usable.
  if (::getuid() == 0 && !std::getenv("PKEXEC_UID")) {
    EXPECT_FALSE(ResolveUserDesktop().usable);
  }
  // A desktop folder owned by someone else than the user: the write is refused.
  ASSERT_EQ(::chown(desktop.c_str(), 0, 0), 0);
  // Fetched once and used for both refusals. It holds paths only, so it stays valid when the
  // folder behind them is replaced below.
  UserDesktop d = hooks.userDesktop();
  EXPECT_NE(WriteUserDesktopFile(d, kProduct, "x"), 0);
  EXPECT_FALSE(fs::exists(desktop + "/Korvanthel.desktop"));
  // A desktop reached through a link out of the home: refused as well.
  ASSERT_EQ(::chown(desktop.c_str(), kUserId, kUserId), 0);
  fs::remove_all(desktop);
  fs::create_directories(root + "/elsewhere");
  // The target belongs to the right user, so the owner check alone would let it pass. Only its
  // place outside the home is left as the ground for refusing it.
  ASSERT_EQ(::chown((root + "/elsewhere").c_str(), kUserId, kUserId), 0);
  fs::create_directory_symlink(root + "/elsewhere", desktop);
  EXPECT_NE(WriteUserDesktopFile(d, kProduct, "x"), 0);
  EXPECT_FALSE(fs::exists(root + "/elsewhere/Korvanthel.desktop"));
}

// One registered uninstaller path, the folders it meets and the install folder that must result.
struct FolderCase {
  const char* name;
  std::string registered;   // UninstallString ("" none)
  // Gets the host path of the temporary root, below which it creates its folders.
  std::function<void(const std::string& root)> prepare;
  std::string expected;
};

TEST_F(SetupTest, RegisteredInstallFolderIsUsedOnlyWhenTrusted) {
  // Sets mode and owner of the last folder only. Folders created above it get theirs from the
  // umask and the running process, so the "good" row calls this for each level.
  auto mk = [](const std::string& dir, unsigned mode, uid_t uid) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), mode);
    ::chown(dir.c_str(), uid, uid);
  };
  // The folder is the registered path without its last part: "/srv/apps/Korv/Uninstall" gives
  // "/srv/apps/Korv". A value that is refused is no error but falls back to /opt/Korvanthel. The
  // "relative", "double slash" and "control char" rows create a proper folder, so only the text of
  // the path can be the reason; the "symlink" row points to a proper folder, so only the link can
  // be.
  const std::vector<FolderCase> cases = {
      {"none", "", [](const std::string&) {}, "/opt/Korvanthel"},
      {"good", "/srv/apps/Korv/Uninstall", [&](const std::string& r) { mk(r + "/srv", 0755, 0), mk(r + "/srv/apps", 0755, 0), mk(r + "/srv/apps/Korv", 0755, 0); }, "/srv/apps/Korv"},
      {"relative", "srv/Korv/Uninstall", [&](const std::string& r) { mk(r + "/srv/Korv", 0755, 0); }, "/opt/Korvanthel"},
      {"dotdot", "/srv/../tmp/Uninstall", [&](const std::string& r) { mk(r + "/tmp", 0755, 0); }, "/opt/Korvanthel"},
      {"double slash", "/srv//Korv/Uninstall", [&](const std::string& r) { mk(r + "/srv/Korv", 0755, 0); }, "/opt/Korvanthel"},
      {"missing", "/srv/none/Uninstall", [](const std::string&) {}, "/opt/Korvanthel"},
      {"world-writable", "/srv/ww/Uninstall", [&](const std::string& r) { mk(r + "/srv/ww", 0777, 0); }, "/opt/Korvanthel"},
      {"user-owned", "/srv/mine/Uninstall", [&](const std::string& r) { mk(r + "/srv/mine", 0755, kUserId); }, "/opt/Korvanthel"},
      {"symlink", "/srv/link/Uninstall", [&](const std::string& r) { mk(r + "/srv/real", 0755, 0); fs::create_directory_symlink(r + "/srv/real", r + "/srv/link"); }, "/opt/Korvanthel"},
      {"root folder", "/Uninstall", [](const std::string&) {}, "/opt/Korvanthel"},
      {"control char", "/srv/a\nb/Uninstall", [&](const std::string& r) { mk(r + "/srv/a\nb", 0755, 0); }, "/opt/Korvanthel"},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the folders and the registry of the row before, so that "none" and "missing" really
    // find nothing.
    fs::remove_all(root + "/srv");
    fs::remove_all(root + "/etc");
    ::chmod(root.c_str(), 0755);
    c.prepare(root);
    // An empty text means that no value is written at all, not that an empty one is registered.
    if (!c.registered.empty()) {
      ASSERT_EQ(RegWriteValue(kUninstallKey, "UninstallString", RegValue::Sz(c.registered)), 0);
    }
    EXPECT_EQ(InstallFolder(), c.expected);
  }
  // An install over the good registered folder puts the files there.
  fs::remove_all(root + "/etc");
  // Made without mk, so the modes follow the umask of the test process. A umask that leaves the
  // folder writable for everyone would have it refused, as in the "world-writable" row.
  fs::create_directories(root + "/srv/apps/Korv");
  ASSERT_EQ(RegWriteValue(kUninstallKey, "UninstallString", RegValue::Sz("/srv/apps/Korv/Uninstall")), 0);
  ASSERT_EQ(Install(), 0);
  EXPECT_TRUE(fs::exists(root + "/srv/apps/Korv/Korvanthel"));
  EXPECT_FALSE(fs::exists(root + "/opt/Korvanthel"));
  std::string registered;
  // The install must register the same folder again, or the next run would go to the default one.
  ASSERT_EQ(RegReadString(kUninstallKey, "UninstallString", registered), 0);
  EXPECT_EQ(registered, "/srv/apps/Korv/Uninstall");
}

// A stand-in for the cloning program's instance socket: counts "close" requests and stops
// listening after `closeAfter` of them.
class FakeProgram {
 public:
  // The socket already listens when the constructor returns, so an install started right
  // afterwards finds it. A constructor cannot use ASSERT, which returns from the function, hence
  // the EXPECT checks.
  FakeProgram(const std::string& path, int type, int closeAfter) : path_(path), closeAfter_(closeAfter) {
    fs::create_directories(fs::path(path).parent_path());
    fd_ = ::socket(AF_UNIX, type, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path is a short fixed array. snprintf cuts a longer path and still terminates it.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // Started last, when all members are initialised and the socket is listening, as Serve uses
    // them at once.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the flag is set, the shutdown wakes a blocked accept, and the descriptor is
  // closed only after the join. Closing it earlier could let the thread call accept on a number
  // that has been reused. If the thread has already ended, the join returns at once.
  ~FakeProgram() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  int requests() const { return requests_; }

 private:
  // Handles one connection at a time on its own thread until enough requests have come or the
  // destructor stops it.
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      // This is the way out after the destructor's shutdown.
      if (c < 0) return;
      char buf[16] = {};
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      ::close(c);
      // Only exactly these five bytes, without a terminator, count. A connection that sends
      // nothing gives n == 0 and raises no count, because the increment comes last in the
      // condition.
      if (n == 5 && std::string(buf, 5) == "close" && ++requests_ >= closeAfter_) {
        // The program closes: the socket goes away.
        ::unlink(path_.c_str());
        // The descriptor stays open until the destructor. It is the removed path that makes later
        // connection attempts fail.
        return;
      }
    }
  }
  std::string path_;
  int closeAfter_;
  int fd_ = -1;
  // Counted on the serving thread and read by the test, hence atomic.
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(SetupTest, RunningProgramIsAskedToCloseBeforeAnythingChanges) {
  // The close request has to reach a listener of either socket type.
  for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_STREAM ? "stream" : "seqpacket");
    int sleeps = 0;
    // The real pause of 1 ms lets the serving thread run between the polls. The hook refers to the
    // local counter, so it is valid only within this pass and is set anew in the next.
    hooks.sleep = [&](int ms) {
      EXPECT_EQ(ms, 50);
      ++sleeps;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    {
      // The inner block ends the first listener before the next pass binds the same path.
      FakeProgram program(hooks.programSocket, type, 7);
      ASSERT_EQ(Install(), 0);
      EXPECT_EQ(program.requests(), 7);
    }
    // Six attempts found it running (0..5, then 5 again), the seventh request closed it.
    const std::vector<int> wait(reported.begin(), reported.begin() + 8);
    EXPECT_EQ(wait, (std::vector<int>{0, 1, 2, 3, 4, 5, 5, 5}));
    // Each request is followed by 20 slices of 50 ms, one second in all, so seven requests make
    // 140 slices.
    EXPECT_EQ(sleeps, 20 * 7);
  }
}

TEST_F(SetupTest, CancelEndsTheWaitForTheProgram) {
  // The limit is far beyond what the test reaches, so only the cancel can end the wait.
  FakeProgram program(hooks.programSocket, SOCK_SEQPACKET, 1000);
  int polls = 0;
  hooks.pump = [&] {
    // Thirty polls fall well inside the wait, so the flag must be checked there and not only
    // between the install steps.
    if (++polls == 30) cancel = true;  // the Cancel button, reached through the message pump
  };
  EXPECT_EQ(Install(), kCancelled);
  // The wait comes before the first change, so a cancel during it leaves neither program files nor
  // a registry.
  EXPECT_FALSE(fs::exists(root + "/opt"));
  EXPECT_FALSE(fs::exists(root + "/etc/NORV/registry.ini"));
}

TEST_F(SetupTest, UninstallRestoresTheTreeAndKeepsWhatIsNotOurs) {
  // Things of others before the install.
  ASSERT_EQ(RegWriteValue("HKEY_LOCAL_MACHINE\\Software\\NORV\\Other", "Keep", RegValue::Dword(7)), 0);
  ASSERT_EQ(RegWriteValue(kRunKeyMachine, "Other", RegValue::Sz("/usr/bin/other")), 0);
  WriteFile(root + "/usr/local/share/applications/other.desktop", "[Desktop Entry]\n");
  WriteFile(root + "/etc/xdg/autostart/other.desktop", "[Desktop Entry]\n");
  WriteFile(desktop + "/notes.txt", "mine\n");
  // Taken after the entries of others are in place, so they are part of what has to survive.
  const Tree before = Snapshot(root);
  const std::string regBefore = ReadFile(root + "/etc/NORV/registry.ini");

  // Calls RunInstall directly because the fixture's Install has no parameter for autostart.
  // Uninstall clears the progress list before its own run.
  InstallOptions withRun;
  withRun.autoLaunch = true;
  ASSERT_EQ(RunInstall(withRun, hooks), 0);
  ASSERT_TRUE(fs::exists(root + "/etc/xdg/autostart/Korvanthel.desktop"));
  // The cloning program's settings file appears while it is used.
  ASSERT_TRUE(WriteLanguage("CHT"));
  ASSERT_TRUE(fs::exists(GetSettingsPath()));

  ASSERT_EQ(Uninstall(), 0);
  EXPECT_EQ(reported, (std::vector<int>{5, 31, 40, 41, 42, 43, 44, 45, 50, 60, 61, 62, 63, 70, 80, 85, 90, 92, 96}));
  Tree after = Snapshot(root);
  // The data folder made for the settings file stays (the working copy removes it at the end).
  for (const char* made : {"/var", "/var/lib", "/var/lib/NORV", "/var/lib/NORV/Korvanthel"}) {
    // Each folder must be there and is then taken out of the comparison. The settings file is not
    // taken out, so it has to be gone.
    EXPECT_EQ(after.count(made), 1u) << made;
    after.erase(made);
  }
  // The registry file keeps only the others' values (it may be rewritten in another order).
  after.erase("/etc/NORV/registry.ini");
  // The registry file is left out on both sides and checked by its values further down.
  Tree expected = before;
  expected.erase("/etc/NORV/registry.ini");
  // System folders the install made stay, empty.
  for (const char* made : {"/opt", "/usr/share", "/usr/share/polkit-1", "/usr/share/polkit-1/actions"}) {
    // /usr/local/share/applications and /etc/xdg/autostart need no exception, since other.desktop
    // had them created before the first snapshot. /opt/Korvanthel gets none either, so it must be
    // removed.
    EXPECT_EQ(after.count(made), 1u) << made;
    after.erase(made);
  }
  EXPECT_TRUE(after == expected) << Differences(expected, after) << "after:\n" << Describe(after);
  RegistryFile reg;
  ASSERT_EQ(reg.Load(), 0);
  EXPECT_FALSE(reg.KeyExists(kUninstallKey));
  EXPECT_FALSE(reg.KeyExists(kProductKey));
  RegValue v;
  EXPECT_EQ(reg.ReadValue("HKEY_LOCAL_MACHINE\\Software\\NORV\\Other", "Keep", v), 0);
  EXPECT_EQ(reg.ReadValue(kRunKeyMachine, "Other", v), 0);
  // The product's own value is gone from a key that others share; 2 is the result for a value that
  // is not there.
  EXPECT_EQ(reg.ReadValue(kRunKeyMachine, kProduct, v), 2);
  (void)regBefore;
}

// Uninstalling deletes the product's own files one by one and the folder only if nothing else is
// in it.
TEST_F(SetupTest, UserFileInTheInstallFolderSurvivesAndKeepsTheFolder) {
  ASSERT_EQ(Install(), 0);
  WriteFile(root + "/opt/Korvanthel/my-notes.txt", "mine\n");
  ASSERT_EQ(Uninstall(), 0);
  EXPECT_EQ(ReadFile(root + "/opt/Korvanthel/my-notes.txt"), "mine\n");
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(root + "/opt/Korvanthel")) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"my-notes.txt"}));
  // Uninstalling what is not there is no error.
  ASSERT_EQ(Uninstall(), 0);
}

// At 50 the program is already gone, but the uninstaller and its registry key remain, so the
// removal can be started again.
TEST_F(SetupTest, UninstallCancelLeavesTheRest) {
  ASSERT_EQ(Install(), 0);
  cancelAt = 50;
  EXPECT_EQ(Uninstall(), kCancelled);
  EXPECT_FALSE(fs::exists(root + "/opt/Korvanthel/Korvanthel"));
  EXPECT_TRUE(fs::exists(root + "/opt/Korvanthel/Uninstall"));
  RegistryFile reg;
  ASSERT_EQ(reg.Load(), 0);
  EXPECT_TRUE(reg.KeyExists(kUninstallKey));
}

TEST_F(SetupTest, InstalledVersionIsReadOnlyFromADwordValue) {
  struct Case {
    const char* what;
    // When false, nothing is written and the value field is not used.
    bool write;
    RegValue value;
    int expect;
  };
  // The binary row holds 0x18 0x27 0 0, which is 0x2718 = 10008 in little-endian order. It has the
  // bytes of a good DWORD, so only the type can make it read as 0, the result for no installed
  // version.
  const Case cases[] = {
      {"absent", false, RegValue::Dword(0), 0},
      {"10006", true, RegValue::Dword(10006), 10006},
      {"10007", true, RegValue::Dword(10007), 10007},
      {"10008", true, RegValue::Dword(10008), 10008},
      {"wrong type (text)", true, RegValue::Sz("10008"), 0},
      {"wrong type (binary)", true, RegValue::Binary({0x18, 0x27, 0, 0}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root + "/etc");
    if (c.write) {
      ASSERT_EQ(RegWriteValue(kProductKey, "Version", c.value), 0);
    }
    EXPECT_EQ(ReadInstalledVersion(), c.expect);
  }
}

// The package's tree: the program, its icon, its menu entry in the package menu folder and its
// polkit action, every umask; no registry, uninstaller, desktop shortcut or data folder.
TEST_F(SetupTest, StagingWritesOnlyThePackageTree) {
  const Places p = MakePlaces("/opt/Korvanthel");
  // The manifest check rejects unlisted paths, so the fixture's home must go. A desktop shortcut
  // written in spite of staging would bring it back and fail the test.
  fs::remove_all(root + "/home");
  for (mode_t mask : {mode_t(000), mode_t(077)}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::remove_all(root + "/opt");
    fs::remove_all(root + "/usr");
    mode_t old = ::umask(mask);
    InstallOptions o;
    // With this option the menu entry goes to /usr/share/applications and not below /usr/local.
    // The list has no /etc, so a registry file would be reported as unexpected.
    o.staging = true;
    int r = RunInstall(o, hooks);
    ::umask(old);
    ASSERT_EQ(r, 0);
    ExpectManifest(Snapshot(root), {
        {"/opt", 'd', 0755, 0, ""},
        {"/opt/Korvanthel", 'd', 0755, 0, ""},
        {"/opt/Korvanthel/Korvanthel", 'f', 0755, 0, ReadFile(SETUP_TEST_PROGRAM)},
        {"/opt/Korvanthel/Korvanthel.png", 'f', 0644, 0, ReadFile(SETUP_TEST_ICON)},
        {"/usr", 'd', 0755, 0, ""},
        {"/usr/share", 'd', 0755, 0, ""},
        {"/usr/share/applications", 'd', 0755, 0, ""},
        {"/usr/share/applications/Korvanthel-Korvanthel.desktop", 'f', 0644, 0, ProgramMenuEntry(p)},
        {"/usr/share/polkit-1", 'd', 0755, 0, ""},
        {"/usr/share/polkit-1/actions", 'd', 0755, 0, ""},
        {"/usr/share/polkit-1/actions/org.norv.korvanthel.policy", 'f', 0644, 0, ProgramPolicy(p)},
    });
  }
}

TEST(SetupPackage, StatusFileTellsWhetherThePackageHoldsFiles) {
  // The name begins with the product's package name, so a match on the prefix alone would give a
  // wrong answer.
  const std::string other = "Package: korvanthel-extra\nStatus: install ok installed\nVersion: 1\n\n";
  struct Case {
    const char* what;
    std::string text;
    bool installed;
  };
  // The last word of the Status line decides: installed, half-installed and unpacked mean that
  // files are there, config-files and not-installed that they are not. The first word, such as
  // deinstall, is only the wish. Both fields must stand in the same stanza, in either order, and a
  // blank line or the end of the text closes it.
  const Case cases[] = {
      {"empty", "", false},
      {"another package", other, false},
      {"installed", other + "Package: korvanthel\nStatus: install ok installed\nVersion: 1.0.7\n", true},
      {"installed, CR LF, middle stanza",
       "Package: a\r\nStatus: install ok installed\r\n\r\nPackage: korvanthel\r\nStatus: install ok installed\r\n\r\n" + other, true},
      {"marked for removal, still there", "Package: korvanthel\nStatus: deinstall ok installed\n", true},
      {"half installed", "Package: korvanthel\nStatus: install reinstreq half-installed\n", true},
      {"unpacked", "Status: install ok unpacked\nPackage: korvanthel\n", true},
      {"removed, settings kept", "Package: korvanthel\nStatus: deinstall ok config-files\n", false},
      {"purged", "Package: korvanthel\nStatus: purge ok not-installed\n", false},
      {"status in the next stanza", "Package: korvanthel\n\nPackage: b\nStatus: install ok installed\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DebianPackageInstalled(c.text, "korvanthel"), c.installed) << c.what;
}

// The status file is read anew at each call, as the answer follows each rewrite within one
// process.
TEST_F(SetupTest, ProductPackageIsFoundInTheRootsStatusFile) {
  EXPECT_FALSE(ProductPackageInstalled());  // no status file
  WriteFile(root + "/var/lib/dpkg/status", "Package: korvanthel\nStatus: install ok installed\n");
  EXPECT_TRUE(ProductPackageInstalled());
  WriteFile(root + "/var/lib/dpkg/status", "Package: korvanthel\nStatus: purge ok not-installed\n");
  EXPECT_FALSE(ProductPackageInstalled());
}

TEST(SetupTexts, ExecValuesAreQuotedWhereTheFormatAsks) {
  // A space asks for quotes, and a percent sign is doubled because it starts a field code. Inside
  // quotes a dollar sign or a quote needs a backslash, and the string format needs that backslash
  // doubled: /opt/a$b/K is written with two backslashes before the dollar sign. Reading the string
  // removes one, reading the quotes the other.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/Korvanthel/Korvanthel", "/opt/Korvanthel/Korvanthel"},
      {"/opt/My Apps/Korvanthel", "\"/opt/My Apps/Korvanthel\""},
      {"/opt/a$b/K", "\"/opt/a\\\\$b/K\""},
      {"/opt/100%/K", "/opt/100%%/K"},
      {"/opt/q\"x/K", "\"/opt/q\\\\\"x/K\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(DesktopExecValue(in), out) << in;
}

TEST(SetupTexts, VersionTextAndPaths) {
  EXPECT_EQ(VersionText(10007), "1.00.07");
  // 21203 splits into 2, 12 and 03. The last two parts are padded to two digits, the first is not.
  EXPECT_EQ(VersionText(21203), "2.12.03");
  EXPECT_EQ(FolderOf("/opt/Korvanthel/Uninstall"), "/opt/Korvanthel");
  // The folder of a file directly below the root is "/", not an empty text.
  EXPECT_EQ(FolderOf("/Uninstall"), "/");
  EXPECT_TRUE(IsNormalisedAbsolute("/opt/x"));
  // The check is on the text alone; none of these paths has to exist.
  for (const char* bad : {"", "opt/x", "/opt/x/", "/opt/./x", "/opt/../x", "/opt//x"}) EXPECT_FALSE(IsNormalisedAbsolute(bad)) << bad;
}

TEST(SetupRuntime, MissingLibrariesNameTheirPackages) {
  const auto none = MissingPackages([](const char*) { return true; });
  EXPECT_TRUE(none.empty());
  // The probe says whether a library loads. The comparison goes through std::string, since
  // comparing the pointers would compare addresses.
  const auto some = MissingPackages([](const char* so) { return std::string(so) != "liblzo2.so.2" && std::string(so) != "libudev.so.1"; });
  // The result has the package names, which differ from the library names: liblzo2.so.2 is in
  // liblzo2-2. The order is part of the check, and the command below keeps it.
  EXPECT_EQ(some, (std::vector<std::string>{"libudev1", "liblzo2-2"}));
  EXPECT_EQ(InstallCommand(some), "apt-get install libudev1 liblzo2-2");
  // This machine builds the program, so its libraries load.
  EXPECT_TRUE(MissingPackages().empty());
}

}  // namespace
}  // namespace korv::setup
