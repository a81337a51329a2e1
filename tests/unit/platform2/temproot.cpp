// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/unit/platform2/temproot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace korv::test {

// Gives a test a private machine root: the constructor makes a uniquely named folder and points
// KORVANTHEL_ROOT at it, and the destructor restores the variable and deletes the tree. The
// variable belongs to the whole process, so objects that live at the same time must be nested.
TempRoot::TempRoot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvroot.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  ::chmod(tmpl.c_str(), 0755);
  path_ = tmpl;
  // The old value is copied before setenv replaces it. hadRoot_ tells a variable that was unset
  // from one set to an empty string.
  if (const char* r = std::getenv("KORVANTHEL_ROOT")) {
    hadRoot_ = true;
    oldRoot_ = r;
  }
  ::setenv("KORVANTHEL_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (hadRoot_)
    ::setenv("KORVANTHEL_ROOT", oldRoot_.c_str(), 1);
  else
    ::unsetenv("KORVANTHEL_ROOT");
  std::error_code ec;
  // Give write permission back so that folders a test made read-only can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows symbolic links, so they are skipped to leave folders outside the tree
    // unchanged.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

void TempRoot::MakeFolder(const std::string& machinePath) const {
  std::filesystem::create_directories(Host(machinePath));
}

void TempRoot::WriteFile(const std::string& machinePath, const std::string& bytes, unsigned mode) const {
  std::string host = Host(machinePath);
  std::filesystem::create_directories(std::filesystem::path(host).parent_path());
  // The unnamed stream closes at the end of this statement, so the bytes are written before chmod,
  // which may remove write permission.
  std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(host.c_str(), mode);
}

std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace korv::test
