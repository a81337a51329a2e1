// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target of the language-file parser: any bytes as a language file, then every entry's
// text fetched, expanded, filled and given label line ends, with the parser's promises checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ui/msgformat.h"
#include "ui/msgobject.h"
#include "ui/winmsglistutil.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korv::ui;
  clMsgObject table;
  if (!table.LoadFromBuffer(data, size)) return 0;
  for (const MsgEntry& e : table.Entries()) {
    std::u16string_view raw = table.EntryText(e);
    for (char16_t c : raw) Check(c != 0 && c != 13 && c != 10 && c != 26);
    auto found = table.FindText(e.id);
    Check(e.id == 0 ? !found.has_value() : found.has_value());
    auto text = table.GetText(e.id);
    if (!text) {
      Check(e.id == 0 || found->empty());
      continue;
    }
    Check(text->size() <= found->size());
    if (!NeedsExpansion(*found)) Check(text->data() == found->data());
    std::u16string filled = FormatMsg(*text, {std::u16string(u"Korvanthel"), int64_t{42}});
    std::u16string label = NormalizeLineEnds(filled);
    for (char16_t c : label) Check(c != u'\r');
  }
  // The same bytes as a program's only language.
  std::vector<uint8_t> bytes(data, data + size);
  clMsgTables tables;
  Check(tables.CreateLanguageTables(
      [&bytes](int id) -> std::optional<std::vector<uint8_t>> {
        if (id == 21000) return bytes;
        return std::nullopt;
      },
      "CHS"));
  const bool loaded = clMsgObject::IsLanguageFile(data, size);
  Check(loaded == (tables.Default() != nullptr));
  Check(!tables.GetMsg(0).has_value());
  if (loaded) Check(tables.GetLanguageCode() == "ENG");
  return 0;
}
