// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/privileges.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/errors.h"
#include "platform/fileutil.h"

namespace korv {

// Tells whether the process has root, for whom it acts and how it starts itself again with root.
// GetInvokingAccount joins the ids from GetInvokingUser with the password database.
// RerunAsRootThroughPkexec touches the system only through its ElevationHooks, which
// SystemElevationHooks fills with the real calls. It checks the environment before it sets the
// marker, so a re-run that is still not root stops instead of looping.
bool IsRoot() { return ::geteuid() == 0; }

bool EnableAllPrivileges() { return IsRoot(); }

UserAccount GetInvokingAccount() {
  InvokingUser u = GetInvokingUser();
  UserAccount a;
  a.uid = u.uid;
  a.gid = u.gid;
  a.home = u.home;
  a.rootForOther = u.rootForOther;
  if (struct passwd* pw = ::getpwuid(u.uid)) {
    a.name = pw->pw_name ? pw->pw_name : "";
    // Only when root acts for another user does the database's home replace the one from
    // GetInvokingUser.
    if (u.rootForOther && pw->pw_dir) a.home = pw->pw_dir;
  }
  return a;
}

ElevationHooks SystemElevationHooks() {
  ElevationHooks h;
  h.euid = ::geteuid();
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the length comes from n. On failure selfPath stays empty
  // and the re-run returns 2.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) h.selfPath.assign(buf, static_cast<size_t>(n));
  h.pkexecPaths = {"/usr/bin/pkexec", "/bin/pkexec"};
  h.isExecutable = [](const std::string& p) { return ::access(p.c_str(), X_OK) == 0; };
  h.exec = [](const std::string& path, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv needs a null pointer after the last argument.
    args.push_back(nullptr);
    return ::execv(path.c_str(), args.data());
  };
  h.getEnv = [](const char* name) -> const char* { return std::getenv(name); };
  h.setEnv = [](const char* name, const char* value) { ::setenv(name, value, 1); };
  return h;
}

int RerunAsRootThroughPkexec(const std::vector<std::string>& args, const ElevationHooks& hooks) {
  if (hooks.euid == 0) return 0;
  const char* marker = hooks.getEnv(kElevationMarker);
  const char* pkexecUid = hooks.getEnv("PKEXEC_UID");
  if ((marker && *marker) || (pkexecUid && *pkexecUid)) return 5;
  if (hooks.selfPath.empty() || hooks.selfPath.front() != '/') return 2;
  for (const std::string& pk : hooks.pkexecPaths) {
    if (pk.empty() || pk.front() != '/' || !hooks.isExecutable(pk)) continue;
    std::vector<std::string> argv{pk, hooks.selfPath};
    argv.insert(argv.end(), args.begin(), args.end());
    // Must come before exec, because the new process image inherits this environment.
    hooks.setEnv(kElevationMarker, "1");
    hooks.exec(pk, argv);
    return LastErrorCode();
  }
  return 2;
}

}  // namespace korv
