// SPDX-License-Identifier: GPL-3.0-or-later
// Number and size texts, integer helpers and NUL-separated string lists.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korv {

// 0 -> "0"; below 1024 the plain number; else "%.2fK", "%.2fM", "%.2fG", "%.2fT" (single precision).
std::string SizeText2(uint64_t bytes);
// 1234567 -> "1,234,567".
std::u16string ThousandsText(uint64_t value);
std::string ThousandsTextNarrow(uint64_t value);
// "%i.%02i.%02i" of a packed version number.
std::string VersionText(uint32_t v);
// 0 for value 0, else (value - 1) / divisor + 1.
constexpr uint64_t CeilDiv(uint64_t value, uint64_t divisor) { return value == 0 ? 0 : (value - 1) / divisor + 1; }
// Digits from the start until the first other character; no sign; empty -> 0.
uint64_t ParseDecimal(std::string_view s);

// MultiString: texts one after another, each ended by NUL, the whole ended by an extra NUL.
using MultiString = std::u16string;
std::vector<std::u16string> MultiStringItems(const MultiString& list);
MultiString MakeMultiString(const std::vector<std::u16string>& items);
// Characters including every NUL and the final one.
size_t MultiStringSize(const MultiString& list);
// Offset of the last text that EqualsNoCase the wanted text, -1 when none.
long MultiStringFind(const MultiString& list, std::u16string_view wanted);
// Appends text unless a text of the list already equals it (case-insensitively).
void MultiStringAppendUnique(MultiString& list, std::u16string_view text);

}  // namespace korv
