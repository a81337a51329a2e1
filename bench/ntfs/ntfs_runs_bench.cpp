// SPDX-License-Identifier: GPL-3.0-or-later
// NTFS data runs: decoding the mapping pairs of a non-resident attribute into a cluster list (every
// non-resident attribute the NTFS strategy copies), and encoding the target's runs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/clusterlist.h"
#include "engine/ntfs/ntfsformat.h"
#include "engine/ntfs/ntfsruns.h"
#include "platform/endian.h"

namespace {

using namespace korv::ntfs;

// A non-resident $DATA attribute holding `runs` runs of 1..64 clusters with gaps between them
// (a fragmented file), one in eight of them sparse.
std::vector<uint8_t> Attribute(int runs, korv::ClusterList& list) {
  std::mt19937 rng(11);
  list.Clear();
  uint64_t lcn = 1000;
  for (int i = 0; i < runs; ++i) {
    const uint64_t n = 1 + rng() % 64;
    if (i % 8 == 7) {
      list.AppendSparse(n);
    } else {
      list.Append(lcn, n);
      lcn += n + 1 + rng() % 5000;
    }
  }
  std::vector<uint8_t> a(kAtNonResidentHeader + korv::EncodedRunsSize(list) + 8);
  korv::Put32(a.data() + kAtType, kAttrData);
  a[kAtNonResident] = 1;
  korv::Put16(a.data() + kAtRunsOffset, kAtNonResidentHeader);
  korv::Put64(a.data() + kAtStartVcn, 0);
  korv::Put64(a.data() + kAtLastVcn, list.ClusterCount() - 1);
  korv::Put64(a.data() + kAtAllocatedSize, list.ClusterCount() * 4096);
  korv::Put64(a.data() + kAtDataSize, list.ClusterCount() * 4096);
  korv::EncodeRuns(list, a.data(), static_cast<uint32_t>(a.size()));
  return a;
}

void BM_NtfsDecodeRuns(benchmark::State& state) {
  korv::ClusterList source;
  std::vector<uint8_t> a = Attribute(static_cast<int>(state.range(0)), source);
  korv::ClusterList list;
  for (auto _ : state) {
    korv::DecodeRuns(a.data(), static_cast<uint32_t>(a.size()), list, 0);
    benchmark::DoNotOptimize(list.RunCount());
  }
  if (list.RunCount() == 0) state.SkipWithError("decoding failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));  // runs
}
// 1 run (a contiguous file), what fits a 1 KiB record, and an attribute-list sized extent.
BENCHMARK(BM_NtfsDecodeRuns)->Arg(1)->Arg(100)->Arg(4096);

void BM_NtfsEncodeRuns(benchmark::State& state) {
  korv::ClusterList list;
  std::vector<uint8_t> a = Attribute(static_cast<int>(state.range(0)), list);
  for (auto _ : state) {
    korv::EncodeRuns(list, a.data(), static_cast<uint32_t>(a.size()));
    benchmark::DoNotOptimize(a[kAtNonResidentHeader]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_NtfsEncodeRuns)->Arg(100)->Arg(4096);

}  // namespace
