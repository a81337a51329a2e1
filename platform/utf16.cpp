// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/utf16.h"

namespace korv {

// Converts text between UTF-8 and UTF-16 and compares names without regard to case. The converters
// do not fail: input they cannot decode yields U+FFFD and decoding goes on. The comparisons work
// unit by unit on folded values, with no locale and no allocation. EndsWithNoCase builds on
// EqualsNoCase, and both it and CollateCompare rest on FoldUpper, so a change there shifts
// equality and sort order together.
std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t need;
    if (c < 0x80) {
      cp = c;
      need = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      need = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      need = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      need = 3;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    bool ok = true;
    // Each continuation byte adds six bits; the end of the text or a byte not of the form 10xxxxxx
    // breaks the sequence.
    for (size_t k = 1; k <= need; ++k) {
      if (i + k >= s.size()) {
        ok = false;
        break;
      }
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Skips the lead byte alone, so a valid character after a broken sequence survives: E2 82 41
      // gives U+FFFD, U+FFFD, 'A'.
      ++i;
      continue;
    }
    i += need + 1;
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      // U+1F600 leaves 0xF600, whose upper part 0x3D and lower ten bits 0x200 give the pair D83D
      // DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else if (cp > 0x10FFFF) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Reverses the split: D83D DE00 gives U+1F600. The extra step of i keeps the low half from
      // being read again as unpaired.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

char16_t FoldUpper(char16_t c) {
  if ((c >= u'a' && c <= u'z') || (c >= 0x03B1 && c <= 0x03C9) || (c >= 0xFF41 && c <= 0xFF5A))
    return static_cast<char16_t>(c - 0x20);
  return c;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldUpper(a[i]) != FoldUpper(b[i])) return false;
  return true;
}

bool AsciiEqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    // Bytes outside 'A' to 'Z' stay as they are, so UTF-8 bytes of other letters must match
    // exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool EndsWithNoCase(std::u16string_view text, std::u16string_view suffix) {
  // Without this check the start position below would wrap around.
  if (text.size() < suffix.size()) return false;
  return EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

namespace {
// Maps full-width digits and letters to ASCII: 0xFF21 + 0x120 is 0x10041, and the mask leaves
// 0x41, 'A'.
char16_t MapFullWidth(char16_t c) {
  if ((c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A))
    return static_cast<char16_t>((c + 0x120) & 0xFFFF);
  return c;
}
}  // namespace

// Orders by folded, width-neutral units, then by length, and last by the first difference in
// width. Full-width 'A' therefore sorts before "AB" but after plain "A".
int CollateCompare(std::u16string_view a, std::u16string_view b) {
  int firstFoldedDiff = 0;
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t fa = FoldUpper(a[i]);
    char16_t fb = FoldUpper(b[i]);
    char16_t ma = MapFullWidth(fa);
    char16_t mb = MapFullWidth(fb);
    if (ma != mb) return static_cast<int>(ma) - static_cast<int>(mb);
    if (fa != fb && firstFoldedDiff == 0) firstFoldedDiff = static_cast<int>(fa) - static_cast<int>(fb);
  }
  if (a.size() != b.size()) {
    // The shorter text sorts first.
    return a.size() < b.size() ? -1 : 1;
  }
  return firstFoldedDiff;
}

}  // namespace korv
