// SPDX-License-Identifier: GPL-3.0-or-later
// Error codes of the system and their texts.
#pragma once
#include <string>

namespace korv {

// Codes every operation returns. Operating-system failures are reported as the Windows code of
// the same meaning (see ErrnoToCode) so that callers and log lines see one set of numbers.
constexpr int kOk = 0;
constexpr int kNotPermitted = -1;   // direction flag off, or the base class has no implementation
constexpr int kDamaged = 1;         // inconsistent or damaged on-disk data
constexpr int kNoDevice = 2;        // no device or handle
constexpr int kBeyondEnd = 27;      // offset beyond the end of an image file
constexpr int kHandleEof = 38;      // a device returned fewer bytes than asked at its end
constexpr int kNotSupported = 50;   // the device or file does not support the request
constexpr int kBadParameter = 87;   // a parameter (offset, length, size) the operation cannot take
constexpr int kCancelled = 1223;    // the run was cancelled
constexpr int kNoMemory = 1450;     // allocation failure

// Maps an errno value to the code of the same meaning; unmapped values become 0x20000000 + errno.
int ErrnoToCode(int err);

// The last errno, mapped.
int LastErrorCode();

// Short English text for a code, ending in CR LF; empty when there is none (0 has none).
std::u16string SystemErrorText(int code);

}  // namespace korv
