// SPDX-License-Identifier: GPL-3.0-or-later
// FAT chain walking: the allocation table turned into cluster lists, as the FAT strategy does for
// every file and folder it copies.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/clusterlist.h"
#include "engine/fat/fattable.h"

namespace {

using korv::fat::FatTable;
using korv::fat::FatVariant;

constexpr uint32_t kClusters = 1u << 19;  // a 2 GiB FAT32 volume with 4 KiB clusters
constexpr uint32_t kFileClusters = 16;

struct Volume {
  FatTable table;
  std::vector<uint32_t> firsts;
};

// Files of kFileClusters clusters: laid out one after the other (contiguous), or `interleave`
// files written a cluster at a time side by side (every chain jumps on each cluster).
void Build(Volume& v, uint32_t interleave) {
  v.table.Allocate(FatVariant::kFat32, (kClusters + 2) * 4ull);
  v.table.SetHeader();
  v.firsts.clear();
  const uint32_t files = kClusters / kFileClusters;
  for (uint32_t group = 0; group < files / interleave; ++group) {
    const uint32_t base = 2 + group * interleave * kFileClusters;
    for (uint32_t f = 0; f < interleave; ++f) {
      v.firsts.push_back(base + f);
      for (uint32_t k = 0; k < kFileClusters; ++k) {
        const uint32_t c = base + f + k * interleave;
        v.table.Set(c, k + 1 < kFileClusters ? c + interleave : v.table.EndOfChain());
      }
    }
  }
}

void BM_FatChainWalk(benchmark::State& state) {
  Volume v;
  Build(v, static_cast<uint32_t>(state.range(0)));
  korv::ClusterList list;
  for (auto _ : state) {
    uint64_t runs = 0;
    for (uint32_t first : v.firsts) {
      korv::fat::ChainToClusterList(v.table, first, kClusters + 1, kFileClusters * 4096ull, 4096, list);
      runs += list.RunCount();
    }
    benchmark::DoNotOptimize(runs);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kClusters);  // clusters walked
  state.SetLabel(state.range(0) == 1 ? "contiguous files" : "files interleaved cluster by cluster");
}
BENCHMARK(BM_FatChainWalk)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
