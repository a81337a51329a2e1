// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/languagecodes.h"

namespace korv {

namespace {

// ASCII letters only and independent of the locale; lower and upper case lie 32 apart, as in 'a'
// 97 and 'A' 65.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Only text is converted, so prefix must already be in upper case, as the entries of
// kAbbreviations are.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Upper(text[i]) != prefix[i]) return false;
  return true;
}

// A shorter prefix covers more abbreviations: "DE" takes every one beginning with these letters,
// while "ITA" and "ITS" need a row each.
struct CodeRow {
  const char* prefix;
  const char* code;
};

// Compared in this order; the first matching prefix decides.
constexpr CodeRow kAbbreviations[] = {
    {"AR", "ARA"},  {"BGR", "BGR"}, {"CHT", "CHT"}, {"CHS", "CHS"}, {"CSY", "CSY"}, {"DAN", "DAN"},
    {"DE", "DEU"},  {"ELL", "ELL"}, {"ENG", "ENG"}, {"ES", "ESN"},  {"ETI", "ETI"}, {"FR", "FRA"},
    {"HEB", "HEB"}, {"HRB", "HRV"}, {"HRV", "HRV"}, {"HUN", "HUN"}, {"ITA", "ITA"}, {"ITS", "ITA"},
    {"JPN", "JPN"}, {"KOR", "KOR"}, {"LTH", "LTH"}, {"LVI", "LVI"}, {"NLB", "NLD"}, {"NLD", "NLD"},
    {"PLK", "PLK"}, {"PTB", "PTG"}, {"PTG", "PTG"}, {"RUS", "RUS"}, {"ROM", "ROM"}, {"SKY", "SKY"},
    {"SLV", "SLV"}, {"SRB", "SRB"}, {"SRL", "SRB"}, {"SRN", "SRB"}, {"SRS", "SRB"}, {"SVE", "SVE"},
    {"SVF", "SVE"}, {"THA", "THA"}, {"TRK", "TRK"}, {"UKR", "UKR"}, {"VIT", "VIT"}, {"ZHH", "CHT"},
    {"ZHI", "CHS"}, {"ZHM", "CHT"},
};

struct LcidRow {
  const char* code;
  int lcid;
};

// Each code occurs once, so the row order does not affect the result. Every code that
// LanguageCodeOfAbbreviation can return has a row here.
constexpr LcidRow kLcids[] = {
    {"ENG", 1033}, {"CHT", 1028}, {"CHS", 2052}, {"JPN", 1041}, {"KOR", 1042}, {"DEU", 1031},
    {"ESN", 3082}, {"FRA", 1036}, {"ITA", 1040}, {"PTG", 2070}, {"TRK", 1055}, {"THA", 1054},
    {"PLK", 1045}, {"RUS", 1049}, {"NLD", 1043}, {"DAN", 1030}, {"ARA", 1025}, {"LVI", 1062},
    {"ETI", 1061}, {"HUN", 1038}, {"CSY", 1029}, {"LTH", 1063}, {"HRV", 1050}, {"SRB", 3098},
    {"SLV", 1060}, {"ROM", 1048}, {"SKY", 1051}, {"BGR", 1026}, {"UKR", 1058}, {"ELL", 1032},
    {"SVE", 1053}, {"HEB", 1037}, {"VIT", 1066},
};

}  // namespace

std::string LanguageCodeOfAbbreviation(std::string_view abbreviation) {
  // Only the first three letters count (the system's abbreviation has room for three).
  abbreviation = abbreviation.substr(0, 3);
  // "dea" matches "DE" and gives "DEU". "ENU" matches no row and gets "ENG" from the fallback, as
  // does an empty text.
  for (const CodeRow& r : kAbbreviations)
    if (StartsWithNoCase(abbreviation, r.prefix)) return r.code;
  return "ENG";
}

// The comparison is exact, so "eng" is not found. An unknown code gives 2057, which differs from
// the 1033 of "ENG".
int LcidOfLanguageCode(std::string_view code) {
  for (const LcidRow& r : kLcids)
    if (code == r.code) return r.lcid;
  return 2057;
}

// Takes the numbers of kLcids: "CSY" is 1029 there and gives 238. Languages without a case of
// their own, such as 1033 and 1031, get 1, and so does the 2057 fallback. A new row in kLcids
// needs a case here unless 1 is right for it.
int CharsetOfLcid(int lcid) {
  switch (lcid) {
    case 1025: return 178;
    case 1026: case 1029: case 1045: case 1048: case 1050: case 1051: case 1058: case 1060: case 3098:
      return 238;
    case 1028: return 136;
    case 1032: return 161;
    case 1037: return 177;
    case 1041: return 128;
    case 1042: return 129;
    case 1049: return 204;
    case 1054: return 222;
    case 1055: return 162;
    case 1061: case 1062: case 1063: return 186;
    case 1066: return 163;
    // 1028 and 2052 have separate results, so the two codes "CHT" and "CHS" must keep different
    // numbers.
    case 2052: return 134;
    default: return 1;
  }
}

}  // namespace korv
