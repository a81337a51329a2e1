// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "platform/languagecodes.h"

namespace korv {
namespace {

// Checks the language lookups against fixed tables: Windows-style abbreviations to language codes,
// and codes to an LCID and a charset number. The lookups share no state, so the rows can stand in
// any order.
TEST(LanguageCodes, AbbreviationTable) {
  // Case is ignored and only the first three letters count, so deu and DEUX both give DEU.
  // Unknown, empty or too short input gives ENG.
  const std::pair<const char*, const char*> rows[] = {
      {"DES", "DEU"}, {"deu", "DEU"}, {"ARA", "ARA"}, {"ARE", "ARA"}, {"ENU", "ENG"},  // ENU is not ENG
      {"ENG", "ENG"}, {"ESP", "ESN"}, {"esn", "ESN"}, {"FRC", "FRA"}, {"HRB", "HRV"}, {"ITS", "ITA"},
      {"NLB", "NLD"}, {"PTB", "PTG"}, {"SRL", "SRB"}, {"SRN", "SRB"}, {"SVF", "SVE"}, {"ZHH", "CHT"},
      {"ZHI", "CHS"}, {"ZHM", "CHT"}, {"CHS", "CHS"}, {"JPN", "JPN"}, {"XYZ", "ENG"}, {"", "ENG"},
      {"D", "ENG"},   {"DEUX", "DEU"}, {"SRBX", "SRB"},
  };
  for (const auto& [abbr, code] : rows) EXPECT_EQ(LanguageCodeOfAbbreviation(abbr), code) << abbr;
}

TEST(LanguageCodes, LcidAndCharsetTables) {
  struct Row {
    const char* code;
    int lcid;
    int charset;
  };
  // Here case matters: ENG gives 1033, but eng is unknown and gets the fallback 2057 with charset
  // 1, as do XYZ and the empty code.
  const Row rows[] = {
      {"ENG", 1033, 1},   {"CHT", 1028, 136}, {"CHS", 2052, 134}, {"JPN", 1041, 128}, {"KOR", 1042, 129},
      {"DEU", 1031, 1},   {"ESN", 3082, 1},   {"RUS", 1049, 204}, {"BGR", 1026, 238}, {"UKR", 1058, 238},
      {"SRB", 3098, 238}, {"PLK", 1045, 238}, {"ELL", 1032, 161}, {"HEB", 1037, 177}, {"ARA", 1025, 178},
      {"THA", 1054, 222}, {"TRK", 1055, 162}, {"LTH", 1063, 186}, {"LVI", 1062, 186}, {"ETI", 1061, 186},
      {"VIT", 1066, 163}, {"PTG", 2070, 1},   {"XYZ", 2057, 1},   {"eng", 2057, 1},   {"", 2057, 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(LcidOfLanguageCode(r.code), r.lcid) << r.code;
    EXPECT_EQ(CharsetOfLanguageCode(r.code), r.charset) << r.code;
  }
}

}  // namespace
}  // namespace korv
