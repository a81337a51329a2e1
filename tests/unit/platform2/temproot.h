// SPDX-License-Identifier: GPL-3.0-or-later
// A temporary machine root for tests: a fresh folder set as KORVANTHEL_ROOT for the test's life.
#pragma once
#include <string>

namespace korv::test {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& Path() const { return path_; }
  // Host path of a machine path under this root.
  std::string Host(const std::string& machinePath) const { return path_ + machinePath; }
  // Writes a file (making its folders, mode 0755) with the given bytes.
  void WriteFile(const std::string& machinePath, const std::string& bytes, unsigned mode = 0644) const;
  // Makes a folder and its parents with mode 0755.
  void MakeFolder(const std::string& machinePath) const;

 private:
  std::string path_;
  std::string oldRoot_;
  bool hadRoot_ = false;
};

// Reads a whole host file; empty when absent.
std::string ReadHostFile(const std::string& path);

}  // namespace korv::test
