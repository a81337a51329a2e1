// SPDX-License-Identifier: GPL-3.0-or-later
// Placeholder filling for translated texts. Translations are outside data: the format is never
// handed to printf, so a translation with a wrong or extra placeholder cannot crash.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korv::ui {

using MsgArg = std::variant<std::u16string, int64_t>;

// "%s" and "%i" (also "%d" and "%u") take the next argument (a number for %s becomes its decimal
// text, a text for %i is inserted as it is); "%%" gives "%"; a placeholder without an argument
// gives nothing; any other "%" is copied unchanged.
std::u16string FormatMsg(std::u16string_view format, const std::vector<MsgArg>& args);

// CR LF and lone CR become LF, as labels expect.
std::u16string NormalizeLineEnds(std::u16string_view text);

}  // namespace korv::ui
