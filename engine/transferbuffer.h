// The engine's process-wide data buffer. Only one clone runs at a time; every user treats the
// buffer as scratch whose contents are not kept across any engine call.
#pragma once
#include <cstddef>
#include <cstdint>

namespace korv {

// Keeps the buffer when it already holds at least size bytes; otherwise replaces it by one of
// exactly size bytes (page-aligned, contents not kept). Logs "Allocate buffer [%i] bytes fail".
bool AllocDataBuffer(size_t size);
uint8_t* TransferBuffer();
size_t TransferBufferSize();

}  // namespace korv
