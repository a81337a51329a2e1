// SPDX-License-Identifier: GPL-3.0-or-later
// Run list of clusters: the data of a file (or a metadata area) as runs of file-system clusters.
#pragma once
#include <cstdint>
#include <vector>

namespace korv {

constexpr uint64_t kSparseCluster = ~0ull;  // a run that holds no clusters (reads as zeros)

struct ClusterRun {
  uint64_t length = 0;        // clusters
  uint64_t first = kSparseCluster;
};

class ClusterList {
 public:
  // Appends a run, merging it with the last run when it continues it.
  void Append(uint64_t first, uint64_t length);
  void AppendSparse(uint64_t length) { Append(kSparseCluster, length); }
  void Clear();

  const std::vector<ClusterRun>& Runs() const { return runs_; }
  uint32_t RunCount() const { return static_cast<uint32_t>(runs_.size()); }
  uint64_t ClusterCount() const { return clusterCount_; }
  // The data length the list stands for (file size, or clusterCount x bytesPerCluster).
  uint64_t byteSize = 0;

 private:
  std::vector<ClusterRun> runs_;
  uint64_t clusterCount_ = 0;
};

}  // namespace korv
