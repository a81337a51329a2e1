// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/clusterlist.h"

namespace korv {

// Builds run lists in which a run that continues the last one is merged: Append(10, 5) then
// Append(15, 3) leaves one run of 8 clusters from 10.
void ClusterList::Append(uint64_t first, uint64_t length) {
  if (length == 0) return;
  clusterCount_ += length;
  if (!runs_.empty()) {
    ClusterRun& last = runs_.back();
    bool sparseBoth = first == kSparseCluster && last.first == kSparseCluster;
    // Without the sparse tests, a one-cluster sparse run would wrap (~0 + 1 = 0) and absorb a run
    // starting at cluster 0.
    bool continues = first != kSparseCluster && last.first != kSparseCluster && last.first + last.length == first;
    if (sparseBoth || continues) {
      last.length += length;
      return;
    }
  }
  runs_.push_back({length, first});
}

void ClusterList::Clear() {
  runs_.clear();
  clusterCount_ = 0;
  byteSize = 0;
}

}  // namespace korv
