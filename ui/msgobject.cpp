// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/msgobject.h"

#include <algorithm>
#include <climits>
#include <new>

namespace korv::ui {

namespace {

// Turns the bytes of a language file into a table of ids and texts and looks texts up in it.
// LoadFromBuffer makes one decoded copy of the file in which NUL separates the lines, and the
// entries hold offsets into that copy, so views handed out by FindText last only until the next
// load. GetText builds on FindText and writes to the shared work buffer only for texts with an
// undoubled backslash or percent sign.
constexpr char16_t kBom = 0xFEFF;

bool IsLineEnd(char16_t c) { return c == 13 || c == 10 || c == 26; }

// Reads a decimal number the way a wide-string integer conversion does: optional sign, then
// digits until the first non-digit; saturates instead of overflowing.
int32_t ParseId(std::u16string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    v = v * 10 + (s[i] - u'0');
    // Held one above INT32_MAX so that more digits cannot overflow, yet -2147483648 is still
    // reachable: a minus sign gives INT32_MIN, no sign is clamped to 2147483647.
    if (v > INT32_MAX) v = int64_t{INT32_MAX} + 1;
  }
  if (negative) v = -v;
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

bool clMsgObject::IsLanguageFile(const uint8_t* bytes, size_t size) {
  return bytes && size > 2 && (bytes[0] | (bytes[1] << 8)) == kBom;
}

bool clMsgObject::LoadFromBuffer(const uint8_t* bytes, size_t size) {
  entries_.clear();
  text_.clear();
  try {
    size_t units = size / 2;
    size_t first = 0;
    if (units > 0 && (bytes[0] | (bytes[1] << 8)) == kBom) first = 1;
    text_.resize(units - first);
    for (size_t i = first; i < units; ++i) {
      char16_t c = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      text_[i - first] = IsLineEnd(c) ? u'\0' : c;
    }
    // Count the runs first, then parse them.
    size_t count = 0;
    for (size_t i = 0; i < text_.size();) {
      if (text_[i] == 0) { ++i; continue; }
      ++count;
      while (i < text_.size() && text_[i] != 0) ++i;
    }
    entries_.reserve(count);
    for (size_t i = 0; i < text_.size();) {
      if (text_[i] == 0) { ++i; continue; }
      size_t start = i;
      while (i < text_.size() && text_[i] != 0) ++i;
      std::u16string_view run(text_.data() + start, i - start);
      size_t sep = run.find_first_of(u"\t ");
      MsgEntry e;
      // For "1001", a tab and "Yes", sep is 4, so the text starts 5 units in and has 8 - 4 - 1 = 3
      // units. A run with no separator, or starting with one, keeps id 0 and length 0.
      if (sep != std::u16string_view::npos && sep != 0) {
        e.id = ParseId(run.substr(0, sep));
        e.offset = start + sep + 1;
        e.length = run.size() - sep - 1;
      } else {
        e.offset = start;
      }
      entries_.push_back(e);
    }
  } catch (const std::bad_alloc&) {
    entries_.clear();
    text_.clear();
    return false;
  }
  return true;
}

std::optional<std::u16string_view> clMsgObject::FindText(int32_t id) const {
  if (id == 0) return std::nullopt;
  for (const MsgEntry& e : entries_)
    if (e.id == id) return EntryText(e);
  return std::nullopt;
}

std::optional<std::u16string_view> clMsgObject::GetText(int32_t id) {
  auto t = FindText(id);
  if (!t || t->empty()) return std::nullopt;
  if (!NeedsExpansion(*t)) return t;
  size_t units = t->size() + 256;  // 2 x length + 512 bytes
  // The view t lies in text_, not in work_, so growing work_ leaves it valid.
  if (work_.size() < units) work_.resize(units);
  std::fill(work_.begin(), work_.end(), u'\0');
  std::u16string out;
  ExpandEscapes(*t, out);
  std::copy(out.begin(), out.end(), work_.begin());
  return std::u16string_view(work_.data(), out.size());
}

bool NeedsExpansion(std::u16string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != u'\\' && t[i] != u'%') continue;
    // A doubled pair is stepped over whole: "100%%" needs nothing, while in "%%%" the third sign
    // stands alone and counts.
    if (i + 1 < t.size() && t[i + 1] == t[i]) {
      ++i;
      continue;
    }
    return true;
  }
  return false;
}

void ExpandEscapes(std::u16string_view t, std::u16string& out) {
  out.clear();
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == u'\\' && i + 1 < t.size() && (t[i + 1] == u'n' || t[i + 1] == u'r')) {
      out.push_back(t[i + 1] == u'n' ? u'\n' : u'\r');
      ++i;
    } else {
      out.push_back(t[i]);
    }
  }
}

}  // namespace korv::ui
