// SPDX-License-Identifier: GPL-3.0-or-later
// Boot configuration fix-ups: the places of a Windows installation that name partitions by their
// byte offset on the disk (the boot configuration store "Boot\BCD" and the recovery image
// location in "ReAgent.xml") are rewritten for the partitions' new places on the target.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace korv {

// Maps the byte offset on the source disk where a copied partition starts to the byte offset
// where its copy starts on the target; false when no partition of the run starts there.
using SourceOffsetMap = std::function<bool(uint64_t sourceOffset, uint64_t& targetOffset)>;

// Path tests on a path inside the volume without its drive prefix ("Boot\BCD"),
// case-insensitive and exact.
bool IsBcdPath(std::u16string_view path);
bool IsReAgentPath(std::u16string_view path);
// The path without its drive prefix ("X:\" or "\").
std::u16string_view PathWithoutDrive(std::u16string_view path);

// Rewrites, in place, every partition element of the store that names the source disk by its
// signature (u32 at +24, with the u32 at +20 equal to 1) and a partition offset (u64 at +0) that
// a copied partition starts at. A signature of 0 changes nothing. Returns the elements changed.
int FixBcd(uint8_t* data, uint64_t length, uint32_t diskSignature, const SourceOffsetMap& map);

// Rewrites the offset value of the PBRImageLocation element. When it changes, `out` receives the
// new data (newLength bytes, zero-padded to whole clusters) and the result is true; otherwise
// nothing changes and the result is false.
bool FixReAgent(const uint8_t* data, uint64_t length, uint32_t bytesPerCluster, const SourceOffsetMap& map,
                std::vector<uint8_t>& out, uint64_t& newLength);

}  // namespace korv
