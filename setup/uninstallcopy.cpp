// SPDX-License-Identifier: GPL-3.0-or-later
#include "setup/uninstallcopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/datafolder.h"
#include "platform/errors.h"
#include "platform/registryfile.h"
#include "platform/rootprefix.h"
#include "setup/instancelink.h"
#include "setup/setupfiles.h"
#include "setup/setupplaces.h"

namespace korv::setup {

namespace {

// The running program's bytes, through the kernel's link to it (which must be followed).
int ReadOwnProgram(std::string& bytes) {
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LastErrorCode();
  char buf[1 << 16];
  int r = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) r = LastErrorCode();
    // Ends on both end of file and error; after an error, bytes still holds the part read so far.
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return r;
}

}  // namespace

std::string WorkingCopyPath() { return StripRoot(GetDataFolder(kProduct)) + "/" + kUninstallerName; }

// Compares the two paths as text, so another spelling of the same file, for example through a
// link, does not match.
bool RunningFromRegisteredUninstaller() {
  std::string registered;
  if (RegReadString(kUninstallKey, "UninstallString", registered) != 0) return false;
  return !registered.empty() && RunningProgramPath() == registered;
}

// The copy must be complete before the fork, since the child executes it by path. An error up to
// the fork means no copy was started.
int RelaunchWorkingCopy(const std::vector<std::string>& args, bool wait, int& status) {
  status = 0;
  std::string self;
  int r = ReadOwnProgram(self);
  if (r != 0) return r;
  const std::string dataFolder = StripRoot(GetDataFolder(kProduct));
  r = MakeSystemFolder(dataFolder);
  if (r == 0) r = MakeDataFolders(kProduct);
  if (r == 0) r = WriteDataFolderFile(kUninstallerName, self, 0755, kProduct);
  if (r != 0) return r;
  const std::string copy = UnderRoot(WorkingCopyPath());
  std::vector<char*> argv;
  // argv only borrows these characters; copy and args stay alive and unchanged until the child
  // calls execv.
  argv.push_back(const_cast<char*>(copy.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return LastErrorCode();
  if (pid == 0) {
    // _exit ends the child without running the parent's exit handlers or flushing its inherited
    // stdio buffers a second time.
    if (::chdir(GetDataFolder(kProduct).c_str()) != 0) ::_exit(127);
    ::execv(copy.c_str(), argv.data());
    ::_exit(127);
  }
  // Without wait, 0 means only that the fork worked; a failing chdir or execv in the child goes
  // unreported.
  if (!wait) return 0;
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) return LastErrorCode();
  }
  // An exit with 1 gives 1, and a death by signal 9 gives 128 + 9 = 137. A child that could not
  // start the copy shows up as 127.
  status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + (WIFSIGNALED(ws) ? WTERMSIG(ws) : 0);
  return 0;
}

int RemoveWorkingCopy() {
  const std::string copy = WorkingCopyPath();
  // This test has to precede the deletion: afterwards Linux reports the program's path with "
  // (deleted)" added, and it would no longer match.
  if (RunningProgramPath() != copy) return 0;
  int r = DeleteFileIfPresent(copy);
  if (r != 0) return r;
  // The copy is deleted first because rmdir needs an empty folder. If other data remains, the
  // folder stays and that is no error.
  if (::rmdir(GetDataFolder(kProduct).c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
    return LastErrorCode();
  return 0;
}

void WaitForNoUninstaller(const std::function<void(int ms)>& sleep) {
  while (InstanceRunning(kUninstallerName)) sleep(50);
}

}  // namespace korv::setup
