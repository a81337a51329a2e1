// SPDX-License-Identifier: GPL-3.0-or-later
// Structure checks of a disk's partition table as written: an MBR with its chain of extended boot
// records, or a GPT with both headers and both partition arrays.
#pragma once
#include <string>
#include <vector>

#include "engine/clcustomdiskobject.h"

namespace korv {

// One sentence per problem ("EBR at LBA 6144: boot signature missing", "backup GPT partition
// array CRC mismatch"); empty when the table is sound. A disk without any table gives one problem.
std::vector<std::string> CheckDiskLayout(clCustomDiskObject& disk);

}  // namespace korv
