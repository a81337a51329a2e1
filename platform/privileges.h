// SPDX-License-Identifier: GPL-3.0-or-later
// Root privileges: who runs the program and the one re-run through pkexec when it was started
// without root. Each program needs root; "enabling privileges" succeeds when the effective user is
// root.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace korv {

// True when the effective user id is 0.
bool IsRoot();
// The privileges the program needs are those of root: true when IsRoot().
bool EnableAllPrivileges();

// The account on whose behalf the program runs: when root was reached through sudo (SUDO_USER)
// or pkexec (PKEXEC_UID), that user; otherwise the effective user. Name, ids and home come from
// the password database (getpwnam / getpwuid); name is empty when the uid has no entry.
struct UserAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  bool rootForOther = false;  // root acts for another (non-root) user
};
UserAccount GetInvokingAccount();

// The environment variable set on the re-run so that it never asks a second time.
inline constexpr const char* kElevationMarker = "KORVANTHEL_ELEVATED";

// How the re-run reaches the system; tests replace every part.
struct ElevationHooks {
  uid_t euid = 0;
  // The program's own absolute path (normally the link /proc/self/exe resolved).
  std::string selfPath;
  // Absolute places where pkexec is looked for, in order (normally /usr/bin and /bin).
  std::vector<std::string> pkexecPaths;
  // True when the file exists and is executable.
  std::function<bool(const std::string&)> isExecutable;
  // Replaces the process (execv); returns only on failure, with errno set.
  std::function<int(const std::string& path, const std::vector<std::string>& argv)> exec;
  // Reads and sets the environment marker.
  std::function<const char*(const char*)> getEnv;
  std::function<void(const char*, const char*)> setEnv;
};
ElevationHooks SystemElevationHooks();

// When the effective user is not root, re-runs the program as "pkexec <self> <args...>" (both by
// absolute path) and does not return. Returns 0 when already root (nothing to do); 5 when this
// process is already the re-run (marker or PKEXEC_UID set) and still not root; 2 when no pkexec
// or no absolute own path was found; else the exec failure's mapped errno.
int RerunAsRootThroughPkexec(const std::vector<std::string>& args, const ElevationHooks& hooks = SystemElevationHooks());

}  // namespace korv
