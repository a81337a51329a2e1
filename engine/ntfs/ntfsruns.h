// SPDX-License-Identifier: GPL-3.0-or-later
// NTFS data runs (mapping pairs) and the size fields of non-resident attributes, without I/O.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/clusterlist.h"

namespace korv {

// The most clusters one attribute may map (DecodeRuns refuses more).
constexpr uint64_t kMaxAttributeClusters = uint64_t{1} << 42;

enum class RunsError {
  kNone,
  kLastBeforeStart,  // "NTFS LoadClusterList - last < start"
  kOffsetTooLarge,   // "NTFS LoadClusterList - datarun offset too large"
  kDamaged,          // "NTFS LoadClusterList - datarun fail"
  kAllocate,         // "NTFS LoadClusterList - allocate fail"
};

// The log line of a decoding failure.
const char* RunsErrorText(RunsError error);

// Decodes the mapping pairs of the non-resident attribute at `attribute` (`length` bytes are
// readable; the attribute's own length bounds the runs) into `list`, replacing its content.
// Runs must cover StartingVCN..LastVCN exactly (at most kMaxAttributeClusters); a run without
// LCN bytes is sparse. When
// clusterLimit is not 0, every allocated run must end at or below it. An attribute whose
// StartingVCN and LastVCN are both all ones, or StartingVCN 0 and LastVCN all ones (an empty
// attribute), gives an empty list. list.byteSize = the attribute's data size.
RunsError DecodeRuns(const uint8_t* attribute, uint32_t length, ClusterList& list, uint64_t clusterLimit);
// DecodeRuns that logs its failure line; returns 0, 1 (damaged) or 1450.
int DecodeRunsLogged(const uint8_t* attribute, uint32_t length, ClusterList& list, uint64_t clusterLimit);

// Bytes EncodeRuns writes for a list (the terminating zero included).
uint32_t EncodedRunsSize(const ClusterList& list);
// Writes the list as mapping pairs at the attribute's runs offset (each value in the fewest bytes
// that keep its sign, sparse runs without LCN bytes, a terminating zero) and sets the attribute
// length to (runs offset + runs bytes) rounded up to 8. False, with nothing written, when that
// length would exceed maxLength or the runs offset lies inside the non-resident header.
bool EncodeRuns(const ClusterList& list, uint8_t* attribute, uint32_t maxLength);

// One run of ceil(size / bytesPerCluster) clusters at lcn (kSparseCluster: sparse): StartingVCN 0,
// LastVCN = clusters - 1, allocated size = clusters x bytesPerCluster, data size = size, and the
// initialized size = size when it was not 0. False when the runs do not fit maxLength.
bool SetSingleRun(uint8_t* attribute, uint32_t maxLength, uint32_t bytesPerCluster, uint64_t lcn, uint64_t size);

// For every non-resident attribute (name of at most 32 units) of a file's records: the extent with
// StartingVCN 0 and the extents that follow it VCN after VCN; the later extents' size fields are
// cleared, the first extent's allocated size becomes (last LastVCN + 1) x bytesPerCluster and its
// data size (and initialized size) are lowered to that when larger. records: the file's target
// records (base first), each recordSize bytes, unprotected.
void FixAllocatedSizes(const std::vector<uint8_t*>& records, uint32_t recordSize, uint32_t bytesPerCluster);

}  // namespace korv
