// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's process-wide data buffer. Only one clone runs at a time; every user treats the
// buffer as scratch whose contents are not kept across any engine call.
#pragma once
#include <memory>
#include <cstddef>
#include <cstdint>

namespace korv {

// Keeps the buffer when it already holds at least size bytes; otherwise replaces it by one of
// exactly size bytes (page-aligned, contents not kept). Logs "Allocate buffer [%i] bytes fail".
bool AllocDataBuffer(size_t size);
uint8_t* TransferBuffer();
size_t TransferBufferSize();

// A hint for a freshly allocated buffer of `size` bytes that is about to be filled: where the
// kernel allows it, the buffer is backed by huge pages, so filling tens of MiB of metadata takes
// one page fault per 2 MiB instead of one per 4 KiB. Buffers under 2 MiB are left alone; nothing
// changes when the kernel refuses (the contents and the size never do).
void AdviseLargeBuffer(void* buffer, size_t size);

// A zero-filled buffer of `bytes` bytes (one byte when 0), offered huge pages before it is
// zeroed; none when memory runs out.
std::unique_ptr<uint8_t[]> NewZeroedBuffer(uint64_t bytes);

// Frees a LazyZeroedBuffer (unmaps it, or frees a small one).
struct LazyZeroedFree {
  size_t mapped = 0;  // bytes mapped; 0: from the heap
  void operator()(uint8_t* p) const;
};
using LazyZeroedBuffer = std::unique_ptr<uint8_t[], LazyZeroedFree>;
// A zero-filled buffer whose memory is made only where it is first written: from 2 MiB up it is
// a fresh mapping of the kernel's zero pages (huge pages offered), so the parts never written
// cost nothing (the target MFT of a nearly empty volume); reading them reads zeros. None when
// memory runs out.
LazyZeroedBuffer NewLazyZeroedBuffer(uint64_t bytes);

}  // namespace korv
