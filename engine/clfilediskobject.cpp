// PLACEHOLDER: replaced by the image file implementation.
#include "engine/clfilediskobject.h"
namespace korv {
clFileDiskObject::~clFileDiskObject() {}
int clFileDiskObject::OpenRead(const std::string&) { return 1; }
int clFileDiskObject::Create(const std::string&, uint32_t, uint64_t, uint32_t, bool) { return 1; }
int clFileDiskObject::Validate(const std::string&) { return 1; }
uint32_t clFileDiskObject::ReadBytes(void*, uint64_t, uint32_t, int& e) { e = 1; return 0; }
uint32_t clFileDiskObject::WriteBytes(const void*, uint64_t, uint32_t, int& e) { e = 1; return 0; }
int clFileDiskObject::ClearSectors(uint64_t, uint64_t) { return 1; }
int clFileDiskObject::DeleteLayout() { return 1; }
int clFileDiskObject::SetLayout(const uint8_t*, int, uint32_t) { return 1; }
int clFileDiskObject::EndWrite(bool) { return 1; }
}  // namespace korv
