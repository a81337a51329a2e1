// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/ntfs/ntfsruns.h"

#include <new>

#include "engine/ntfs/ntfsformat.h"
#include "engine/ntfs/ntfsrecord.h"
#include "platform/endian.h"
#include "platform/errors.h"
#include "platform/logfileutil.h"

namespace korv {

using namespace ntfs;

namespace {

// Sign-extended little-endian value of n bytes (1..8).
int64_t ReadSigned(const uint8_t* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  if (n < 8 && (p[n - 1] & 0x80)) v |= ~0ull << (8 * n);
  return static_cast<int64_t>(v);
}

// Fewest bytes that hold v with its sign.
unsigned SignedBytes(int64_t v) {
  for (unsigned n = 1; n < 8; ++n) {
    const int64_t lo = -(int64_t{1} << (8 * n - 1));
    const int64_t hi = (int64_t{1} << (8 * n - 1)) - 1;
    if (v >= lo && v <= hi) return n;
  }
  return 8;
}

void WriteSigned(uint8_t* p, int64_t v, unsigned n) {
  const uint64_t u = static_cast<uint64_t>(v);
  for (unsigned i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

inline uint64_t RoundUp8(uint64_t v) { return (v + 7u) & ~uint64_t{7}; }

}  // namespace

const char* RunsErrorText(RunsError error) {
  switch (error) {
    case RunsError::kNone: return "";
    case RunsError::kLastBeforeStart: return "NTFS LoadClusterList - last < start";
    case RunsError::kOffsetTooLarge: return "NTFS LoadClusterList - datarun offset too large";
    case RunsError::kDamaged: return "NTFS LoadClusterList - datarun fail";
    case RunsError::kAllocate: return "NTFS LoadClusterList - allocate fail";
  }
  return "";
}

RunsError DecodeRuns(const uint8_t* a, uint32_t length, ClusterList& list, uint64_t clusterLimit) {
  list.Clear();
  if (length < kAtNonResidentHeader || a[kAtNonResident] == 0) return RunsError::kDamaged;
  if (Get32(a + kAtLength) < length) length = Get32(a + kAtLength);
  const uint64_t start = Get64(a + kAtStartVcn);
  const uint64_t last = Get64(a + kAtLastVcn);
  list.byteSize = Get64(a + kAtDataSize);
  const uint32_t runsOffset = Get16(a + kAtRunsOffset);
  // The mapping pairs follow the non-resident header; runs written back there would overwrite it.
  if (runsOffset < kAtNonResidentHeader) return RunsError::kDamaged;
  if (last == ~0ull && (start == ~0ull || start == 0)) return RunsError::kNone;
  if (last < start) return RunsError::kLastBeforeStart;
  if (runsOffset >= length) return RunsError::kOffsetTooLarge;
  const uint64_t expected = last - start + 1;
  // No attribute maps more than 2^42 clusters; the limit keeps byte counts of any cluster size
  // inside 64 bits.
  if (expected > kMaxAttributeClusters) return RunsError::kDamaged;
  uint64_t covered = 0;
  int64_t lcn = 0;
  uint32_t pos = runsOffset;
  try {
    for (;;) {
      if (pos >= length) return RunsError::kDamaged;  // no terminator
      const uint8_t header = a[pos];
      if (header == 0) break;
      const unsigned lengthBytes = header & 0x0F;
      const unsigned offsetBytes = header >> 4;
      if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8) return RunsError::kDamaged;
      if (pos + 1ull + lengthBytes + offsetBytes > length) return RunsError::kDamaged;
      const int64_t runLength = ReadSigned(a + pos + 1, lengthBytes);
      if (runLength <= 0) return RunsError::kDamaged;
      const uint64_t n = static_cast<uint64_t>(runLength);
      if (n > expected - covered) return RunsError::kDamaged;
      if (offsetBytes == 0) {
        list.AppendSparse(n);
      } else {
        const int64_t delta = ReadSigned(a + pos + 1 + lengthBytes, offsetBytes);
        if (__builtin_add_overflow(lcn, delta, &lcn) || lcn < 0) return RunsError::kDamaged;
        const uint64_t first = static_cast<uint64_t>(lcn);
        if (first == kSparseCluster || n > ~0ull - first) return RunsError::kDamaged;
        if (clusterLimit != 0 && first + n > clusterLimit) return RunsError::kDamaged;
        list.Append(first, n);
      }
      covered += n;
      pos += 1 + lengthBytes + offsetBytes;
    }
  } catch (const std::bad_alloc&) {
    list.Clear();
    return RunsError::kAllocate;
  }
  if (covered != expected) return RunsError::kDamaged;
  return RunsError::kNone;
}

int DecodeRunsLogged(const uint8_t* attribute, uint32_t length, ClusterList& list, uint64_t clusterLimit) {
  RunsError e = DecodeRuns(attribute, length, list, clusterLimit);
  if (e == RunsError::kNone) return 0;
  if (e == RunsError::kAllocate) {
    LogErrorCode(RunsErrorText(e), kNoMemory);
    return kNoMemory;
  }
  LogError(RunsErrorText(e));
  return kDamaged;
}

uint32_t EncodedRunsSize(const ClusterList& list) {
  uint64_t bytes = 1;
  int64_t previous = 0;
  for (const ClusterRun& run : list.Runs()) {
    bytes += 1 + SignedBytes(static_cast<int64_t>(run.length));
    if (run.first != kSparseCluster) {
      const int64_t lcn = static_cast<int64_t>(run.first);
      bytes += SignedBytes(lcn - previous);
      previous = lcn;
    }
  }
  return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

bool EncodeRuns(const ClusterList& list, uint8_t* a, uint32_t maxLength) {
  const uint32_t runsOffset = Get16(a + kAtRunsOffset);
  const uint64_t newLength = RoundUp8(static_cast<uint64_t>(runsOffset) + EncodedRunsSize(list));
  if (newLength > maxLength || runsOffset < kAtNonResidentHeader) return false;
  uint8_t* p = a + runsOffset;
  int64_t previous = 0;
  for (const ClusterRun& run : list.Runs()) {
    const int64_t length = static_cast<int64_t>(run.length);
    const unsigned lengthBytes = SignedBytes(length);
    unsigned offsetBytes = 0;
    int64_t delta = 0;
    if (run.first != kSparseCluster) {
      const int64_t lcn = static_cast<int64_t>(run.first);
      delta = lcn - previous;
      offsetBytes = SignedBytes(delta);
      previous = lcn;
    }
    *p++ = static_cast<uint8_t>((offsetBytes << 4) | lengthBytes);
    WriteSigned(p, length, lengthBytes);
    p += lengthBytes;
    WriteSigned(p, delta, offsetBytes);
    p += offsetBytes;
  }
  // Terminator and padding up to the new length.
  while (p < a + newLength) *p++ = 0;
  Put32(a + kAtLength, static_cast<uint32_t>(newLength));
  return true;
}

bool SetSingleRun(uint8_t* a, uint32_t maxLength, uint32_t bytesPerCluster, uint64_t lcn, uint64_t size) {
  const uint64_t clusters = (size + bytesPerCluster - 1) / bytesPerCluster;
  ClusterList list;
  if (clusters != 0) list.Append(lcn, clusters);
  if (!EncodeRuns(list, a, maxLength)) return false;
  Put64(a + kAtStartVcn, 0);
  Put64(a + kAtLastVcn, clusters - 1);  // all ones for an empty attribute
  Put64(a + kAtAllocatedSize, clusters * bytesPerCluster);
  Put64(a + kAtDataSize, size);
  if (Get64(a + kAtInitializedSize) != 0) Put64(a + kAtInitializedSize, size);
  return true;
}

void FixAllocatedSizes(const std::vector<uint8_t*>& records, uint32_t recordSize, uint32_t bytesPerCluster) {
  struct Extent {
    uint8_t* a;
    uint32_t type;
  };
  std::vector<Extent> extents;
  std::vector<uint32_t> offsets;
  for (uint8_t* r : records) {
    if (!ListAttributes(r, recordSize, offsets)) continue;
    for (uint32_t off : offsets) {
      uint8_t* a = r + off;
      if (AttrNonResident(a) && a[kAtNameLength] <= 32) extents.push_back({a, AttrType(a)});
    }
  }
  auto sameAttribute = [](const uint8_t* x, const uint8_t* y) {
    if (AttrType(x) != AttrType(y) || x[kAtNameLength] != y[kAtNameLength]) return false;
    return AttrNameIs(y, AttrName(x));
  };
  for (const Extent& first : extents) {
    if (AttrStartVcn(first.a) != 0) continue;
    uint64_t last = AttrLastVcn(first.a);
    // Follow the extents VCN after VCN (bounded by the number of extents).
    for (size_t step = 0; step < extents.size() && last != ~0ull; ++step) {
      uint8_t* next = nullptr;
      for (const Extent& e : extents)
        if (e.a != first.a && sameAttribute(first.a, e.a) && AttrStartVcn(e.a) == last + 1) next = e.a;
      if (!next || AttrLastVcn(next) < AttrStartVcn(next)) break;
      Put64(next + kAtAllocatedSize, 0);
      Put64(next + kAtDataSize, 0);
      Put64(next + kAtInitializedSize, 0);
      last = AttrLastVcn(next);
    }
    const uint64_t allocated = (last + 1) * bytesPerCluster;
    Put64(first.a + kAtAllocatedSize, allocated);
    if (Get64(first.a + kAtDataSize) > allocated) Put64(first.a + kAtDataSize, allocated);
    if (Get64(first.a + kAtInitializedSize) > Get64(first.a + kAtDataSize))
      Put64(first.a + kAtInitializedSize, Get64(first.a + kAtDataSize));
  }
}

}  // namespace korv
