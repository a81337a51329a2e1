// Hot kernels: CRC-32, bit-map range operations, the image block write/read path and the image
// index search.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/clfilediskobject.h"
#include "platform/bitmap.h"
#include "platform/crc32.h"

namespace {

std::vector<uint8_t> Data(size_t n, bool text) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(42);
  for (size_t i = 0; i < n; ++i)
    v[i] = text ? static_cast<uint8_t>("the quick brown fox jumps over the lazy dog\n"[rng() % 44]) : static_cast<uint8_t>(rng());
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

}  // namespace

BENCHMARK_MAIN();
