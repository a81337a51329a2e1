// SPDX-License-Identifier: GPL-3.0-or-later
// Resetting the NTFS log file of a copied volume so that it reads as cleanly shut down.
#pragma once
#include <cstdint>

namespace korv {

// Works on the whole $LogFile data. Pages 0 and 1 must be valid restart pages ("RSTR", 4096-byte
// pages, the NTFS client, the restart area's file size equal to size) and the data larger than
// 16 KiB; the record pages that follow ("RCRD") are converted one by one. When the newest record
// named by the two tail pages (2 and 3) can be found, both restart areas and their NTFS client
// are set to it (current and restart LSN, its data length) and the client's oldest LSN to the
// other tail LSN. Every converted page is protected again. When the restart pages are not valid
// or a record page fails conversion, the data is left exactly as it was.
// Returns true when the restart areas were changed.
bool ResetLogFile(uint8_t* data, uint64_t size);

}  // namespace korv
