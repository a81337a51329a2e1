// SPDX-License-Identifier: GPL-3.0-or-later
#include "snapshot/commandrunner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/errors.h"

namespace korv {

// Finds an LVM tool and runs commands as child processes whose standard output is collected
// through a pipe. LvmTool returns an empty string when it finds nothing, and Run refuses that as a
// bad parameter, so its result can be passed on unchecked.
std::string LvmTool(const std::string& tool) {
  if (const char* dir = std::getenv("KORVANTHEL_LVM_BIN"); dir && *dir) return std::string(dir) + "/" + tool;
  for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
    std::string p = std::string(dir) + tool;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

int ProcessRunner::Run(const std::vector<std::string>& argv, std::string& output) {
  output.clear();
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return kBadParameter;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return LastErrorCode();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Keeps descriptors that were opened without close-on-exec from leaking into the tool.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  // cargv points into args, so args must not change until the spawn is done.
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string e1 = "LC_ALL=C", e2 = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {e1.data(), e2.data(), nullptr};
  pid_t pid = 0;
  int r = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (r != 0) {
    ::close(fds[0]);
    return ErrnoToCode(r);
  }
  char buf[4096];
  // Draining comes before waitpid, because a tool blocked on a full pipe would never exit. The
  // parent's write end is already closed; otherwise end of file would not arrive.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

}  // namespace korv
