// PLACEHOLDER: replaced by the layout implementation.
#include "engine/layout.h"
namespace korv {
void LoadLayout(clCustomDiskObject&) {}
bool MapLayoutItems(const MapSource&, std::vector<MapItem>&, uint64_t, uint32_t, MapResult&) { return false; }
bool MapLayout(clDiskCloneProcess&) { return false; }
void FinishGpt(std::vector<uint8_t>&, uint64_t, uint32_t) {}
bool IsValidMbrEntry(const uint8_t*) { return false; }
bool IsValidMbr(const uint8_t*) { return false; }
bool IsProtectiveMbr(const uint8_t*) { return false; }
bool IsValidGptHeader(const uint8_t*) { return false; }
}  // namespace korv
