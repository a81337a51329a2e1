// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/formatutil.h"

#include <cstdio>

#include "platform/utf16.h"

namespace korv {

std::string SizeText2(uint64_t bytes) {
  char buf[64];
  if (bytes == 0) return "0";
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(bytes));
    return buf;
  }
  static const char kUnits[] = {'K', 'M', 'G', 'T'};
  float v = static_cast<float>(bytes) / 1024.0f;
  int unit = 0;
  // 1536 gives "1.50K"; 1048576 starts as 1024 K and becomes "1.00M". The unit limit keeps the
  // index inside kUnits, so still larger values just grow in T.
  while (v >= 1024.0f && unit < 3) {
    v /= 1024.0f;
    ++unit;
  }
  std::snprintf(buf, sizeof buf, "%.2f%c", static_cast<double>(v), kUnits[unit]);
  return buf;
}

std::string ThousandsTextNarrow(uint64_t value) {
  char buf[32];
  if (value < 1000) {
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(value));
    return buf;
  }
  // The last group is padded to three digits and the rest goes through the recursion: 1234005
  // gives ",005" behind "1,234".
  std::snprintf(buf, sizeof buf, ",%03u", static_cast<unsigned>(value % 1000));
  return ThousandsTextNarrow(value / 1000) + buf;
}

std::u16string ThousandsText(uint64_t value) { return Utf8ToUtf16(ThousandsTextNarrow(value)); }

std::string VersionText(uint32_t v) {
  char buf[32];
  // Two decimal digits each for the lower parts: 12345 becomes "1.23.45".
  std::snprintf(buf, sizeof buf, "%u.%02u.%02u", v / 10000, (v % 10000) / 100, v % 100);
  return buf;
}

// "12ab" gives 12. There is no overflow check; a number too large for 64 bits wraps around.
uint64_t ParseDecimal(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::vector<std::u16string> MultiStringItems(const MultiString& list) {
  std::vector<std::u16string> out;
  size_t i = 0;
  // The first empty text ends the list, and a missing final NUL is tolerated by taking the end of
  // the string.
  while (i < list.size() && list[i] != 0) {
    size_t end = list.find(u'\0', i);
    if (end == std::u16string::npos) end = list.size();
    out.emplace_back(list.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// An empty item would read back as the end of the list and hide the items after it. No items give
// a single NUL.
MultiString MakeMultiString(const std::vector<std::u16string>& items) {
  MultiString out;
  for (const auto& s : items) {
    out += s;
    out.push_back(0);
  }
  out.push_back(0);
  return out;
}

size_t MultiStringSize(const MultiString& list) {
  size_t n = 0;
  for (const auto& s : MultiStringItems(list)) n += s.size() + 1;
  return n + 1;
}

// The scan goes on after a match so that the last one wins: "A", "b", "a" searched for "a" gives
// offset 4, counted in characters.
long MultiStringFind(const MultiString& list, std::u16string_view wanted) {
  long found = -1;
  size_t i = 0;
  while (i < list.size() && list[i] != 0) {
    size_t end = list.find(u'\0', i);
    if (end == std::u16string::npos) end = list.size();
    if (EqualsNoCase(std::u16string_view(list).substr(i, end - i), wanted)) found = static_cast<long>(i);
    i = end + 1;
  }
  return found;
}

void MultiStringAppendUnique(MultiString& list, std::u16string_view text) {
  if (MultiStringFind(list, text) >= 0) return;
  auto items = MultiStringItems(list);
  items.emplace_back(text);
  list = MakeMultiString(items);
}

}  // namespace korv
