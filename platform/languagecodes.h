// SPDX-License-Identifier: GPL-3.0-or-later
// Language codes of the language files (three upper-case ASCII letters), their Windows language
// ids (LCID) and font character sets.
#pragma once
#include <string>
#include <string_view>

namespace korv {

// The code of a language abbreviation (a locale's three-letter abbreviation such as "DES" or
// "ENU"): its first two or three letters are compared case-insensitively with a fixed table
// ("AR"->"ARA", "DE"->"DEU", "ES"->"ESN", "FR"->"FRA", "ZHH"->"CHT", "ZHI"->"CHS", ...); anything
// else is "ENG".
std::string LanguageCodeOfAbbreviation(std::string_view abbreviation);

// The language id of a code (ENG 1033, CHT 1028, CHS 2052, DEU 1031, ...); any other code 2057.
int LcidOfLanguageCode(std::string_view code);
// The font character set of a language id (1028 -> 136, 1049 -> 204, ...); any other 1.
int CharsetOfLcid(int lcid);
// CharsetOfLcid(LcidOfLanguageCode(code)).
inline int CharsetOfLanguageCode(std::string_view code) { return CharsetOfLcid(LcidOfLanguageCode(code)); }

}  // namespace korv
