// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstdio>
#include <string>

#include "platform/osinfo.h"
#include "tests/unit/platform2/temproot.h"

namespace korv {
namespace {

// Checks how the system is described from os-release text and uname strings. OsReleaseValue
// extracts one value from text, MakeOsInfo combines such text with given uname strings, and
// ReadOsInfo gathers both from the machine or, for os-release, from below a TempRoot. The first
// two are tested with tables, the last against what the shell and uname report.
TEST(OsInfo, OsReleaseIsParsedNeverEvaluated) {
  const std::string text =
      "# comment PRETTY_NAME=\"no\"\n"
      "NAME=Debian\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "DQ=\"a \\\"quoted\\\" \\$HOME \\`x\\` \\\\ \\n\"\n"
      "SQ='$(rm -rf /) `id` \\n'\n"
      "CMD=$(id)\n"
      "EMPTY=\n"
      "  SPACED=\"v\"  \r\n"
      "SPACE_UNQUOTED=a b\n"
      "UNCLOSED=\"abc\n"
      "TRAILING=\"abc\"x\n"
      "TWICE=first\n"
      "TWICE=second\n"
      "TWICE=\"bad\n"
      "lower_key=ok\n"
      "1BAD=x\n";
  struct Row {
    const char* key;
    bool found;
    const char* value;
  };
  // In double quotes a backslash is removed before a quote, dollar sign, backtick or backslash,
  // but \n stays two characters; single quotes keep everything. A malformed line counts as absent,
  // so TWICE keeps second although a broken third line follows. An unquoted value with a blank is
  // malformed too.
  const Row rows[] = {
      {"NAME", true, "Debian"},
      {"PRETTY_NAME", true, "Debian GNU/Linux 12 (bookworm)"},
      {"DQ", true, "a \"quoted\" $HOME `x` \\ \\n"},
      {"SQ", true, "$(rm -rf /) `id` \\n"},
      {"CMD", true, "$(id)"},  // kept as text, never run
      {"EMPTY", true, ""},
      {"SPACED", true, "v"},
      {"SPACE_UNQUOTED", false, ""},
      {"UNCLOSED", false, ""},
      {"TRAILING", false, ""},
      {"TWICE", true, "second"},
      {"lower_key", true, "ok"},
      {"1BAD", false, ""},
      {"ABSENT", false, ""},
  };
  for (const Row& r : rows) {
    // The marker text shows that a miss leaves the caller's string alone.
    std::string v = "unchanged";
    EXPECT_EQ(OsReleaseValue(text, r.key, v), r.found) << r.key;
    EXPECT_EQ(v, r.found ? std::string(r.value) : std::string("unchanged")) << r.key;
  }
}

TEST(OsInfo, NameArchitectureAndSupportTable) {
  struct Row {
    const char* osRelease;
    const char* sysname;
    const char* machine;
    int arch;
    const char* name;
    bool supported;
  };
  // The name comes from PRETTY_NAME, then from NAME if that is missing or empty, then falls back
  // to Linux; the machine type follows in brackets. Supported needs both Linux and x86_64: the
  // FreeBSD row has arch 1 and is still not supported.
  const Row rows[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Linux", "x86_64", 1, "Debian GNU/Linux 12 (bookworm) (x64)", true},
      {"NAME=Fedora\n", "Linux", "x86_64", 1, "Fedora (x64)", true},
      {"", "Linux", "x86_64", 1, "Linux (x64)", true},
      {"PRETTY_NAME=\"\"\nNAME=Arch\n", "Linux", "x86_64", 1, "Arch (x64)", true},
      {"PRETTY_NAME=X\n", "Linux", "i686", 0, "X (32-bits)", false},
      {"PRETTY_NAME=X\n", "Linux", "ia64", 2, "X (ia64)", false},
      {"PRETTY_NAME=X\n", "Linux", "aarch64", -1, "X (aarch64)", false},
      {"PRETTY_NAME=X\n", "Linux", "", -1, "X (unknown)", false},
      {"PRETTY_NAME=X\n", "FreeBSD", "x86_64", 1, "X (x64)", false},
  };
  for (const Row& r : rows) {
    OsInfo info = MakeOsInfo(r.osRelease, r.sysname, "6.1.0", r.machine);
    EXPECT_EQ(info.arch, r.arch) << r.machine;
    EXPECT_EQ(info.name, r.name) << r.osRelease << r.machine;
    EXPECT_EQ(info.supported, r.supported) << r.sysname << r.machine;
    EXPECT_EQ(info.kernelVersion, "6.1.0");
  }
}

// Trailing newlines are cut, as in shell command substitution. The exit status is ignored, so a
// failed command shows only through its output.
std::string ShellOutput(const char* command) {
  std::string out;
  if (FILE* p = ::popen(command, "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(OsInfo, RunningSystemAgreesWithTheShellAndUname) {
  // The shell evaluates os-release as its format intends; for a distribution's file the parsed
  // value must be the same.
  std::string shell = ShellOutput("sh -c '. /etc/os-release 2>/dev/null && printf %s \"$PRETTY_NAME\"'");
  if (shell.empty()) GTEST_SKIP() << "this machine has no /etc/os-release with PRETTY_NAME";
  OsInfo info = ReadOsInfo();
  EXPECT_EQ(info.prettyName, shell);
  EXPECT_EQ(info.kernelVersion, ShellOutput("uname -r"));
  EXPECT_EQ(info.machine, ShellOutput("uname -m"));
  EXPECT_EQ(info.supported, ShellOutput("uname -sm") == "Linux x86_64");
  // Equal addresses show that DetectOs hands out the same object on both calls.
  EXPECT_EQ(&DetectOs(), &DetectOs());
}

TEST(OsInfo, OsReleaseIsReadUnderTheRootPrefix) {
  test::TempRoot root;
  root.WriteFile("/usr/lib/os-release", "PRETTY_NAME=\"Fallback OS\"\n");
  // Only the file under /usr/lib exists so far, so this is the fallback path.
  EXPECT_EQ(ReadOsInfo().prettyName, "Fallback OS");
  root.WriteFile("/etc/os-release", "PRETTY_NAME='Etc OS'\n");
  // The file under /etc now wins although the other still exists. It also shows that ReadOsInfo
  // reads anew and keeps no earlier result.
  EXPECT_EQ(ReadOsInfo().prettyName, "Etc OS");
}

}  // namespace
}  // namespace korv
