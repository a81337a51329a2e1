// SPDX-License-Identifier: GPL-3.0-or-later
// The settings file of the cloning program: Korvanthel.ini in its data folder, with the keys
// Lang in section "Display" (the three-letter language code) and Source in section "ORUK" (a
// source preference string, read only). Failures are silent: a missing or unreadable file reads
// as defaults and a failed write returns false.
#pragma once
#include <string>
#include <string_view>

#include "platform/datafolder.h"

namespace korv {

// "<data folder of product>/<product>.ini".
std::string GetSettingsPath(std::string_view product = kProductName);

// def when key is empty or the file cannot be read; else the stored value, or def when absent.
std::string ReadIniString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view def);
// Reads the stored value first (empty when absent); when it equals value nothing is written.
// Otherwise the value is set and the file written atomically (mode 0644) after its folder passed
// CheckTrustedFolder. True on success, also when nothing needed writing.
bool WriteIniString(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view value);

// [Display] Lang of the settings file, empty when none.
std::string ReadLanguage(std::string_view product = kProductName);
// Stores code as [Display] Lang, making the data folders first when missing; an empty code (no current language) writes nothing and is true.
bool WriteLanguage(std::string_view code, std::string_view product = kProductName);
// [ORUK] Source of the cloning program's settings file, empty when none.
std::string ReadSourcePreference();

}  // namespace korv
