// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/transferbuffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/logfileutil.h"

namespace korv {

namespace {
// Shared threshold: AllocDataBuffer aligns to it from half this size up, AdviseLargeBuffer ignores
// anything smaller, and NewLazyZeroedBuffer switches from heap to mapping at it.
constexpr size_t kHugePage = 2u << 20;
uint8_t* g_buffer = nullptr;
size_t g_size = 0;
}  // namespace

bool AllocDataBuffer(size_t size) {
  if (g_buffer && g_size >= size) return true;
  // Freed before the new allocation, so a failure leaves no buffer and size 0; pointers taken
  // earlier from TransferBuffer dangle once the buffer is replaced.
  std::free(g_buffer);
  g_buffer = nullptr;
  g_size = 0;
  // A buffer of 1 MiB or more takes whole huge pages: the copy touches all of it from the start.
  const size_t align = size >= kHugePage / 2 ? kHugePage : 4096;
  // Rounds up to the alignment: 5000 becomes 8192, 1 MiB becomes 2 MiB. A size of 0, or one so
  // large that the sum wraps, gives 0 and is refused below.
  size_t rounded = (size + align - 1) & ~(align - 1);
  void* p = nullptr;
  if (rounded == 0 || posix_memalign(&p, align, rounded) != 0) {
    LogError(Format("Allocate buffer [%zu] bytes fail", size));
    return false;
  }
  AdviseLargeBuffer(p, rounded);
  g_buffer = static_cast<uint8_t*>(p);
  // Records the requested size, not the rounded one: after a 1.5 MiB request, one for 2 MiB
  // allocates again.
  g_size = size;
  return true;
}

void AdviseLargeBuffer(void* buffer, size_t size) {
#ifdef MADV_HUGEPAGE
  if (!buffer || size < kHugePage) return;
  // madvise needs a page-aligned start; rounding inwards also keeps the hint off pages shared with
  // neighbouring memory.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(buffer) + 4095) & ~static_cast<uintptr_t>(4095);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + size) & ~static_cast<uintptr_t>(4095);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)buffer;
  (void)size;
#endif
}

std::unique_ptr<uint8_t[]> NewZeroedBuffer(uint64_t bytes) {
  const uint64_t size = bytes ? bytes : 1;
  std::unique_ptr<uint8_t[]> p(new (std::nothrow) uint8_t[size]);
  if (!p) return p;
  AdviseLargeBuffer(p.get(), size);
  std::memset(p.get(), 0, size);
  return p;
}

void LazyZeroedFree::operator()(uint8_t* p) const {
  if (!p) return;
  // The length must be the rounded one that was mapped, since munmap releases only the pages it
  // covers.
  if (mapped)
    ::munmap(p, mapped);
  else
    std::free(p);
}

LazyZeroedBuffer NewLazyZeroedBuffer(uint64_t bytes) {
  const uint64_t size = bytes ? bytes : 1;
  // The upper bound keeps the rounding below from wrapping; such a size yields a null buffer.
  if (size < kHugePage || size > SIZE_MAX - kHugePage) {
    void* p = size < kHugePage ? std::calloc(1, size) : nullptr;
    return LazyZeroedBuffer(static_cast<uint8_t*>(p), LazyZeroedFree{0});
  }
  const size_t mapped = (size + kHugePage - 1) & ~(kHugePage - 1);
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return LazyZeroedBuffer(nullptr, LazyZeroedFree{0});
  AdviseLargeBuffer(p, mapped);
  return LazyZeroedBuffer(static_cast<uint8_t*>(p), LazyZeroedFree{mapped});
}

uint8_t* TransferBuffer() { return g_buffer; }
size_t TransferBufferSize() { return g_size; }

}  // namespace korv
