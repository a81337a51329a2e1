// SPDX-License-Identifier: GPL-3.0-or-later
// JSON string literals for the command line's --json output.
#pragma once
#include <string>

namespace korv::cli {

// `text` as a quoted JSON string. Valid UTF-8 passes through as it is; quotes, backslashes and
// control characters are escaped; a byte that is not part of valid UTF-8 (a disk model or a file
// name in another encoding) becomes U+FFFD, so the output is always valid JSON.
std::string JsonString(const std::string& text);

}  // namespace korv::cli
