// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/datafolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/atomicfile.h"
#include "platform/errors.h"
#include "platform/rootprefix.h"

namespace korv {

namespace {

// Builds the path of a product's data folder, creates it, checks it and writes files into it.
// CheckOne judges a single path component, and CheckTrustedFolder applies it from the root prefix
// downwards, stopping at the first failure. MakeDataFolders and WriteDataFolderFile both rely on
// that check, the latter before it writes.
int CheckOne(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return LastErrorCode();
  if (S_ISLNK(st.st_mode)) return 5;
  if (!S_ISDIR(st.st_mode)) return 80;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return 5;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return 5;
  return 0;
}

int MakeOne(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return 0;
  // EEXIST says only that the name is taken, by whatever kind of object, so lstat decides what is
  // there.
  if (errno != EEXIST) return LastErrorCode();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return LastErrorCode();
  if (S_ISLNK(st.st_mode)) return 5;
  return S_ISDIR(st.st_mode) ? 0 : 80;
}

}  // namespace

std::string GetDataFolder(std::string_view product) {
  return UnderRoot("/var/lib/NORV/" + std::string(product));
}

int CheckTrustedFolder(const std::string& hostPath) {
  std::string prefix = RootPrefix();
  if (hostPath.compare(0, prefix.size(), prefix) != 0) return 87;
  std::string machine = hostPath.substr(prefix.size());
  // The rest must begin with a slash; otherwise prefix "/mnt/a" would also accept "/mnt/ab".
  if (machine.empty() || machine.front() != '/') return 87;
  // The root itself, then each component below it.
  int r = CheckOne(prefix.empty() ? std::string("/") : prefix);
  // Each slash or the end closes a component: "/var/lib" is checked as "/var" at 4 and "/var/lib"
  // at 8.
  for (size_t pos = 1; r == 0 && pos <= machine.size(); ++pos) {
    if (pos == machine.size() || machine[pos] == '/') {
      if (machine[pos - 1] == '/') continue;  // repeated slash
      r = CheckOne(prefix + machine.substr(0, pos));
    }
  }
  return r;
}

int MakeDataFolders(std::string_view product) {
  // The product must be a single path component, so that it cannot name a folder elsewhere.
  if (product.empty() || product.find('/') != std::string_view::npos || product == "." || product == "..")
    return 87;
  const std::string machine = "/var/lib/NORV/" + std::string(product);
  for (size_t pos = 1; pos <= machine.size(); ++pos) {
    if (pos == machine.size() || machine[pos] == '/') {
      int r = MakeOne(UnderRoot(machine.substr(0, pos)));
      if (r != 0) return r;
    }
  }
  // MakeOne accepts an existing folder whatever its owner or mode, so the finished path still
  // needs the full check.
  return CheckTrustedFolder(GetDataFolder(product));
}

int WriteDataFolderFile(std::string_view name, std::string_view bytes, unsigned mode, std::string_view product) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return 87;
  std::string folder = GetDataFolder(product);
  int r = CheckTrustedFolder(folder);
  if (r != 0) return r;
  return WriteFileAtomic(folder + "/" + std::string(name), bytes, mode);
}

}  // namespace korv
