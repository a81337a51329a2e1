#include "platform/fileutil.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/errors.h"

namespace korv {

int EnsureFolder(const std::string& path) {
  if (path.empty()) return 3;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : 80;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    int r = EnsureFolder(path.substr(0, slash));
    if (r != 0) return r;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return LastErrorCode();
  return 0;
}

int ForceDeleteFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return LastErrorCode();
  return 0;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void GiveToInvokingUser(const std::string& path) {
  if (geteuid() != 0) return;
  uid_t uid = 0;
  gid_t gid = 0;
  if (const char* su = std::getenv("SUDO_USER"); su && *su) {
    if (struct passwd* pw = getpwnam(su)) {
      uid = pw->pw_uid;
      gid = pw->pw_gid;
    }
  } else if (const char* pk = std::getenv("PKEXEC_UID"); pk && *pk) {
    if (struct passwd* pw = getpwuid(static_cast<uid_t>(std::atoi(pk)))) {
      uid = pw->pw_uid;
      gid = pw->pw_gid;
    }
  }
  if (uid != 0) {
    int r = ::chown(path.c_str(), uid, gid);
    (void)r;
  }
}

}  // namespace korv
