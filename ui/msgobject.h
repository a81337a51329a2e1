// SPDX-License-Identifier: GPL-3.0-or-later
// clMsgObject: one language table, parsed from a language file (UTF-16LE with a byte-order mark,
// one "id<TAB or space>text" a line; lines end at CR, LF or 0x1A). Qt-free: the window programs,
// the installer and the fuzz target share it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/norvobject.h"

namespace korv::ui {

struct MsgEntry {
  int32_t id = 0;            // 0: unusable line, never found
  size_t offset = 0;         // first unit of the text inside the table's copy
  size_t length = 0;         // text length in UTF-16 units
};

class clMsgObject : public clNorvObject {
 public:
  // True when the bytes can be a language file: longer than 2 bytes, first unit 0xFEFF.
  static bool IsLanguageFile(const uint8_t* bytes, size_t size);

  // Copies the file (a leading byte-order mark is dropped; an odd last byte is ignored), turns
  // every CR, LF and 0x1A into NUL and parses one entry per non-empty line, in file order.
  // False when memory runs out; the table is then empty.
  bool LoadFromBuffer(const uint8_t* bytes, size_t size);

  // The first entry's text for the id, as it lies in the file; nothing for id 0.
  std::optional<std::u16string_view> FindText(int32_t id) const;
  // FindText, an empty text counting as nothing. A text holding an escape (a backslash or a
  // percent sign that is not doubled) comes back expanded from the work buffer, valid until
  // the next GetText on this table that expands; other texts are returned where they lie.
  std::optional<std::u16string_view> GetText(int32_t id);

  const std::vector<MsgEntry>& Entries() const { return entries_; }
  std::u16string_view EntryText(const MsgEntry& e) const {
    return std::u16string_view(text_).substr(e.offset, e.length);
  }
  // Bytes of the work buffer (grows, never shrinks).
  size_t WorkSize() const { return work_.size() * sizeof(char16_t); }
  const char16_t* WorkData() const { return work_.data(); }

  char code[4] = {0, 0, 0, 0};  // three letters, e.g. "ENG"

 private:
  std::u16string text_;
  std::vector<MsgEntry> entries_;
  std::u16string work_;
};

// True when the text holds a backslash or a percent sign that is not part of a doubled pair.
bool NeedsExpansion(std::u16string_view text);
// "\n" -> LF and "\r" -> CR; every other unit (any other backslash included) is copied.
void ExpandEscapes(std::u16string_view text, std::u16string& out);

}  // namespace korv::ui
