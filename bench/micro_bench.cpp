// SPDX-License-Identifier: GPL-3.0-or-later
// Hot kernels: CRC-32, bit-map range operations, the image block codec and write/read path, the
// image index search, and the cluster-list walk of the copy. The FAT and NTFS kernels are in
// fat/ and ntfs/.
#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/cldrivecloneprocess.h"
#include "engine/clfilediskobject.h"
#include "engine/fsgeometry.h"
#include "engine/imageformat.h"
#include "platform/bitmap.h"
#include "platform/crc32.h"

namespace {

constexpr size_t kImageBlockMaxForBench = korv::kImageBlockMax;

// Random bytes, or text: pseudo-words of a 4000-word vocabulary drawn with Zipf frequencies, as
// in natural text (LZO1X-1 packs it to a little under 60 %, like the benchmark volumes' text).
std::vector<uint8_t> Data(size_t n, bool text) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(42);
  if (!text) {
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(rng());
    return v;
  }
  std::vector<std::string> words(4000);
  std::vector<double> weights(words.size());
  for (size_t w = 0; w < words.size(); ++w) {
    for (size_t k = 2 + rng() % 9; k > 0; --k) words[w] += static_cast<char>('a' + rng() % 26);
    weights[w] = 1.0 / static_cast<double>(w + 1);
  }
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  size_t i = 0;
  while (i < n) {
    const std::string& w = words[pick(rng)];
    for (size_t k = 0; k < w.size() && i < n; ++k) v[i++] = static_cast<uint8_t>(w[k]);
    if (i < n) v[i++] = rng() % 12 == 0 ? '\n' : ' ';
  }
  return v;
}

void BM_Crc32(benchmark::State& state) {
  auto data = Data(static_cast<size_t>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(korv::Crc32(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(16384)->Arg(1 << 20);

void BM_BitRuns(benchmark::State& state) {
  // A map of 8 Mi bits with runs of 1..64 bits, walked run by run.
  const uint64_t bits = 8ull << 20;
  std::vector<uint8_t> map(bits / 8);
  std::mt19937 rng(7);
  for (uint64_t i = 0; i < bits;) {
    uint64_t n = 1 + rng() % 64;
    if (rng() & 1) korv::BitSetRange(map.data(), i, std::min(n, bits - i));
    i += n;
  }
  for (auto _ : state) {
    uint64_t i = 0, runs = 0;
    while (i < bits) {
      uint64_t n = korv::BitTest(map.data(), i) ? korv::BitRunSet(map.data(), i, bits - i)
                                                : korv::BitRunClear(map.data(), i, bits - i);
      i += n;
      ++runs;
    }
    benchmark::DoNotOptimize(runs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(map.size()));
}
BENCHMARK(BM_BitRuns);

void BM_BitSetRange(benchmark::State& state) {
  std::vector<uint8_t> map(1 << 20);
  for (auto _ : state) {
    korv::BitSetRange(map.data(), 3, (map.size() * 8) - 10);
    korv::BitClearRange(map.data(), 5, (map.size() * 8) - 20);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(map.size()));
}
BENCHMARK(BM_BitSetRange);

std::string TempImagePath() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/korv-bench-" + std::to_string(getpid()) + ".NDM";
}

// Writes 64 MiB in 1 MiB blocks (the clone's chunk size), then reads them back.
void BM_ImageWriteRead(benchmark::State& state) {
  const bool text = state.range(0) != 0;
  auto data = Data(1 << 20, text);
  const std::string path = TempImagePath();
  const int blocks = 64;
  for (auto _ : state) {
    korv::clFileDiskObject image;
    if (image.Create(path, 512, blocks * 2048ull, 255, false) != 0) {
      state.SkipWithError("create failed");
      break;
    }
    for (int b = 0; b < blocks; ++b) {
      data[0] = static_cast<uint8_t>(b);  // each block differs
      image.WriteAll(data.data(), static_cast<uint64_t>(b) << 20, data.size());
    }
    image.EndWrite(true);
    korv::clFileDiskObject reader;
    reader.OpenRead(path);
    std::vector<uint8_t> buf(1 << 20);
    for (int b = 0; b < blocks; ++b) reader.ReadAll(buf.data(), static_cast<uint64_t>(b) << 20, buf.size());
  }
  unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blocks * 2 * (1 << 20));
  state.SetLabel(text ? "text (compressed)" : "random (stored raw)");
}
BENCHMARK(BM_ImageWriteRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Small reads spread over an image of 4096 blocks: the index search and the block cache.
void BM_ImageIndexSearch(benchmark::State& state) {
  const std::string path = TempImagePath();
  {
    korv::clFileDiskObject image;
    image.Create(path, 512, 4096ull * 2048 * 2, 255, false);
    std::vector<uint8_t> block(4096, 1);
    for (uint64_t b = 0; b < 4096; ++b) image.WriteAll(block.data(), b * 2 << 20, block.size());
    image.EndWrite(true);
  }
  korv::clFileDiskObject reader;
  reader.OpenRead(path);
  std::vector<uint8_t> buf(512);
  std::mt19937 rng(3);
  for (auto _ : state) {
    uint64_t b = rng() % 8192;
    reader.ReadAll(buf.data(), b << 20, buf.size());
    benchmark::DoNotOptimize(buf[0]);
  }
  unlink(path.c_str());
}
BENCHMARK(BM_ImageIndexSearch);

// The block codec alone: one 1 MiB block compressed with LZO1X-1 and decompressed again, as the
// image stores and reads every block (random data does not shrink and is stored raw).
void BM_ImageBlockCodec(benchmark::State& state) {
  const bool text = state.range(0) != 0;
  auto data = Data(kImageBlockMaxForBench, text);
  std::vector<uint8_t> packed(korv::kImageCompressBound), plain(kImageBlockMaxForBench);
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  if (lzo_init() != LZO_E_OK) {
    state.SkipWithError("lzo_init failed");
    return;
  }
  lzo_uint packedLength = 0;
  for (auto _ : state) {
    lzo1x_1_compress(data.data(), data.size(), packed.data(), &packedLength, work.data());
    lzo_uint plainLength = plain.size();
    if (packedLength < data.size())
      lzo1x_decompress_safe(packed.data(), packedLength, plain.data(), &plainLength, nullptr);
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  state.SetLabel(std::string(text ? "text" : "random") + ", packed to " +
                 std::to_string(100 * packedLength / data.size()) + " %");
}
BENCHMARK(BM_ImageBlockCodec)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The restore path: a 64 MiB image of compressed blocks read back in order, 1 MiB at a time.
void BM_ImageSequentialRead(benchmark::State& state) {
  auto data = Data(1 << 20, true);
  const std::string path = TempImagePath();
  const int blocks = 64;
  {
    korv::clFileDiskObject image;
    if (image.Create(path, 512, blocks * 2048ull, 255, false) != 0) {
      state.SkipWithError("create failed");
      return;
    }
    for (int b = 0; b < blocks; ++b) {
      data[0] = static_cast<uint8_t>(b);
      image.WriteAll(data.data(), static_cast<uint64_t>(b) << 20, data.size());
    }
    image.EndWrite(true);
  }
  korv::clFileDiskObject reader;
  reader.OpenRead(path);
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : state)
    for (int b = 0; b < blocks; ++b) reader.ReadAll(buf.data(), static_cast<uint64_t>(b) << 20, buf.size());
  unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blocks * (1 << 20));
}
BENCHMARK(BM_ImageSequentialRead)->Unit(benchmark::kMillisecond);

// The cluster-list walk of a copy: a file of `runs` fragments mapped piece by piece, from its
// first sector to its last, with a ClusterListMapper (as CopyClusterList and ReadClusterList do)
// or with a MapSectors lookup from the list's start for every piece.
void BM_ClusterListWalk(benchmark::State& state) {
  const uint64_t runs = static_cast<uint64_t>(state.range(0));
  const bool mapper = state.range(1) != 0;
  korv::ClusterList list;
  for (uint64_t i = 0; i < runs; ++i) list.Append(10 + i * 3, 2);  // 2-cluster runs with gaps
  korv::FsGeometry g;
  g.bytesPerSector = 512;
  g.bytesPerCluster = 4096;
  g.firstCluster = 0;
  g.dataSector = 0;
  const uint64_t total = list.ClusterCount() * g.SectorsPerCluster();
  for (auto _ : state) {
    korv::clCustomDriveCloneProcess::ClusterListMapper walk(g, list);
    uint64_t offset = 0, pieces = 0;
    while (offset < total) {
      uint64_t sector = 0;
      uint64_t n = mapper ? walk.Map(offset, sector) : korv::clCustomDriveCloneProcess::MapSectors(g, list, offset, sector);
      if (n == 0) break;
      offset += n;
      ++pieces;
    }
    benchmark::DoNotOptimize(pieces);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));  // runs mapped
  state.SetLabel(mapper ? "mapper" : "lookup from the start");
}
BENCHMARK(BM_ClusterListWalk)->ArgsProduct({{16, 1024, 16384}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
