#include "engine/transferbuffer.h"

#include <cstdlib>

#include "platform/logfileutil.h"

namespace korv {

namespace {
uint8_t* g_buffer = nullptr;
size_t g_size = 0;
}  // namespace

bool AllocDataBuffer(size_t size) {
  if (g_buffer && g_size >= size) return true;
  std::free(g_buffer);
  g_buffer = nullptr;
  g_size = 0;
  size_t rounded = (size + 4095) & ~static_cast<size_t>(4095);
  void* p = nullptr;
  if (rounded == 0 || posix_memalign(&p, 4096, rounded) != 0) {
    LogError(Format("Allocate buffer [%zu] bytes fail", size));
    return false;
  }
  g_buffer = static_cast<uint8_t*>(p);
  g_size = size;
  return true;
}

uint8_t* TransferBuffer() { return g_buffer; }
size_t TransferBufferSize() { return g_size; }

}  // namespace korv
