// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/msgformat.h"

namespace korv::ui {

namespace {

// Fills translated texts by a plain left-to-right scan, with arguments taken in order, and reduces
// line ends to LF.
std::u16string Decimal(int64_t v) {
  std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

std::u16string ArgText(const MsgArg& a) {
  if (const auto* s = std::get_if<std::u16string>(&a)) return *s;
  return Decimal(std::get<int64_t>(a));
}

}  // namespace

std::u16string FormatMsg(std::u16string_view f, const std::vector<MsgArg>& args) {
  std::u16string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != u'%' || i + 1 >= f.size()) {
      out.push_back(f[i]);
      continue;
    }
    char16_t c = f[i + 1];
    if (c == u'%') {
      out.push_back(u'%');
    } else if (c == u's' || c == u'i' || c == u'd' || c == u'u') {
      if (next < args.size()) out += ArgText(args[next]);
      // Counted even when the arguments have run out: "%s-%i" with the single argument 7 gives
      // "7-".
      ++next;
    } else {
      // Only the percent sign is copied; the next round handles the unit after it, so "%x" stays
      // "%x".
      out.push_back(f[i]);
      continue;
    }
    ++i;
  }
  return out;
}

std::u16string NormalizeLineEnds(std::u16string_view t) {
  std::u16string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == u'\r') {
      out.push_back(u'\n');
      // The LF of a CR LF pair is skipped, as CR already gave one.
      if (i + 1 < t.size() && t[i + 1] == u'\n') ++i;
    } else {
      out.push_back(t[i]);
    }
  }
  return out;
}

}  // namespace korv::ui
