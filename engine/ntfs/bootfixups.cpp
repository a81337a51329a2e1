// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/ntfs/bootfixups.h"

#include <algorithm>
#include <new>
#include <string>

#include "platform/endian.h"
#include "platform/utf16.h"

namespace korv {

namespace {

// Elements of the store: partition offset, the partition-type word (1: MBR) and the signature.
constexpr uint64_t kBcdElementBytes = 28;
// Positions relative to the start of an element, whose partition offset is the u64 at 0. The
// signature is the last field: 24 + 4 gives the 28 bytes of an element.
constexpr uint64_t kBcdTypeAt = 20;
constexpr uint64_t kBcdSignatureAt = 24;
// The store is not parsed. FixBcd tests for an element at each multiple of four bytes.
constexpr uint64_t kBcdStep = 4;

inline char Lower(uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

bool StartsWithNoCase(const uint8_t* p, uint64_t available, std::string_view text) {
  // The length test comes first, so a tag cut off by the end of the data is not read past.
  if (available < text.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (Lower(p[i]) != Lower(static_cast<uint8_t>(text[i]))) return false;
  return true;
}

// Returns end when the byte is absent, so callers compare the result with the limit they passed
// in.
uint64_t Find(const uint8_t* data, uint64_t from, uint64_t end, uint8_t c) {
  for (uint64_t i = from; i < end; ++i)
    if (data[i] == c) return i;
  return end;
}

}  // namespace

// "C:\Boot\BCD" and "\Boot\BCD" both give "Boot\BCD", the form the two path tests compare with.
std::u16string_view PathWithoutDrive(std::u16string_view path) {
  if (path.size() >= 3 && path[1] == u':' && path[2] == u'\\') return path.substr(3);
  if (!path.empty() && path[0] == u'\\') return path.substr(1);
  return path;
}

bool IsBcdPath(std::u16string_view path) { return EqualsNoCase(path, u"Boot\\BCD"); }

bool IsReAgentPath(std::u16string_view path) {
  return EqualsNoCase(path, u"Windows\\System32\\Recovery\\ReAgent.xml") ||
         EqualsNoCase(path, u"Recovery\\WindowsRE\\ReAgent.xml");
}

int FixBcd(uint8_t* data, uint64_t length, uint32_t signature, const SourceOffsetMap& map) {
  if (signature == 0 || length < kBcdElementBytes) return 0;
  int changed = 0;
  uint64_t p = 0;
  while (p + kBcdElementBytes <= length) {
    uint64_t mapped = 0;
    if (Get32(data + p + kBcdSignatureAt) == signature && Get32(data + p + kBcdTypeAt) == 1 &&
        map(Get64(data + p), mapped)) {
      Put64(data + p, mapped);
      ++changed;
      // A rewritten element is stepped over whole, so its new bytes are not tested again as the
      // start of another one.
      p += kBcdElementBytes;
    } else {
      p += kBcdStep;
    }
  }
  return changed;
}

bool FixReAgent(const uint8_t* data, uint64_t length, uint32_t bytesPerCluster, const SourceOffsetMap& map,
                std::vector<uint8_t>& out, uint64_t& newLength) {
  // The PBRImageLocation element.
  uint64_t open = length, close = length;
  for (uint64_t i = 0; i < length;) {
    const uint64_t lt = Find(data, i, length, '<');
    if (lt == length) return false;
    const uint64_t gt = Find(data, lt + 1, length, '>');
    if (gt == length) return false;
    // A closing tag starts with "/" and so does not match. The comparison is by prefix and ignores
    // case.
    if (StartsWithNoCase(data + lt + 1, gt - lt - 1, "PBRImageLocation")) {
      open = lt;
      close = gt;
      break;
    }
    i = gt + 1;
  }
  if (open == length) return false;
  // offset="..." inside the tag.
  uint64_t quote1 = close;
  // Starting seven bytes after "<" keeps the six-byte look back for "offset" inside the tag. The
  // equals sign must follow the word directly.
  for (uint64_t k = open + 1 + 6; k < close; ++k) {
    if (data[k] != '=' || !StartsWithNoCase(data + k - 6, 6, "offset")) continue;
    quote1 = Find(data, k + 1, close, '"');
    break;
  }
  if (quote1 >= close) return false;
  const uint64_t quote2 = Find(data, quote1 + 1, close, '"');
  if (quote2 >= close) return false;
  // The decimal value.
  const uint64_t first = quote1 + 1;
  uint64_t end = first, value = 0;
  while (end < quote2 && data[end] >= '0' && data[end] <= '9') {
    const uint64_t digit = data[end] - '0';
    // Refuses a number that would overflow 64 bits before it is multiplied.
    if (value > (~0ull - digit) / 10) return false;
    value = value * 10 + digit;
    ++end;
  }
  // Covers both a literal 0 and a value without leading digits.
  if (value == 0) return false;
  uint64_t mapped = 0;
  if (!map(value, mapped) || mapped == value) return false;
  // The new data.
  const std::string digits = std::to_string(mapped);
  // Replacing 1048576 by 209715200 swaps seven digits for nine, so the data grows by two bytes.
  newLength = length - (end - first) + digits.size();
  // With 4096-byte clusters, 5000 bytes are padded to 8192. A cluster size of 0 means no padding.
  const uint64_t padded = bytesPerCluster ? (newLength + bytesPerCluster - 1) / bytesPerCluster * bytesPerCluster
                                          : newLength;
  try {
    out.assign(padded, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::copy(data, data + first, out.begin());
  std::copy(digits.begin(), digits.end(), out.begin() + first);
  // The tail starts at the first byte after the old digits, so the closing quote and the rest of
  // the file follow unchanged.
  std::copy(data + end, data + length, out.begin() + first + digits.size());
  return true;
}

}  // namespace korv
