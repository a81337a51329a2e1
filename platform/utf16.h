// SPDX-License-Identifier: GPL-3.0-or-later
// UTF-8 / UTF-16 conversion and the case folding used for names inside volumes.
#pragma once
#include <string>
#include <string_view>

namespace korv {

// Invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);

// Folds one code unit for name comparison: 'a'-'z', Greek small letters U+03B1-U+03C9 and
// full-width small letters U+FF41-U+FF5A are lowered by 0x20; everything else is unchanged.
char16_t FoldUpper(char16_t c);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
// Byte strings equal but for the case of ASCII letters (section and key names of settings files).
bool AsciiEqualsNoCase(std::string_view a, std::string_view b);
bool EndsWithNoCase(std::u16string_view text, std::u16string_view suffix);
int CollateCompare(std::u16string_view a, std::u16string_view b);

}  // namespace korv
