// SPDX-License-Identifier: GPL-3.0-or-later
// The machine-wide data folder of a product, "${ROOT}/var/lib/NORV/<product>", and the files the
// program writes into it. Root later runs the snapshot server from this folder, so the folder and
// every folder above it (below the root prefix) must be trusted: a real folder (not a symbolic
// link) owned by root or by the effective user and writable by its owner only. Files are written
// atomically without following a link in their name and with explicit modes.
#pragma once
#include <string>
#include <string_view>

namespace korv {

inline constexpr const char* kProductName = "Korvanthel";

// "${ROOT}/var/lib/NORV/<product>"; GetDataFolder() is the cloning program's.
std::string GetDataFolder(std::string_view product = kProductName);

// Checks that the folder and every folder above it, up to and including the root prefix's "/",
// is trusted (see above). 0; 2 or 3 when a part is missing; 80 when a part is not a folder;
// 5 when a part is a symbolic link, owned by another user, or group- or world-writable.
int CheckTrustedFolder(const std::string& hostPath);

// Makes "${ROOT}/var/lib/NORV" and the product's data folder (mode 0755, missing parents too);
// existing folders are fine. Then checks the result with CheckTrustedFolder. A file in the way
// gives 80 and leaves the folder missing. Never shows a message.
int MakeDataFolders(std::string_view product = kProductName);

// Writes `name` (a plain file name) into the product's trusted data folder atomically with this
// mode (0700 for programs); a link of that name is replaced, never followed. 0, 87 for a bad
// name, else the folder check's or the write's code.
int WriteDataFolderFile(std::string_view name, std::string_view bytes, unsigned mode,
                        std::string_view product = kProductName);

}  // namespace korv
