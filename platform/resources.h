// SPDX-License-Identifier: GPL-3.0-or-later
// Raw-data resources: files embedded into a program at build time (cmake/EmbedResources.cmake,
// korv_embed_resources) and found by number. Each generated table registers itself before main;
// when several tables carry a number, the first registered wins.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korv {

struct ResourceEntry {
  int id;
  const unsigned char* data;
  size_t size;
};

// Registers a table (the generated source makes one static object of this type). The entries
// must live for the program's life.
class ResourceTableRegistration {
 public:
  ResourceTableRegistration(const char* name, const ResourceEntry* entries, size_t count);
};

// The bytes of resource `id` (they belong to the program and are not copied); nothing when no
// table carries it.
std::optional<std::span<const uint8_t>> LoadBinResource(int id);
// A copy of the bytes (the form the language tables read).
std::optional<std::vector<uint8_t>> ReadBinResource(int id);
// Writes resource `id` atomically to targetPath with this mode (no link followed). 0; 2 when no
// table carries it; else the write's code.
int ExtractBinResource(int id, const std::string& targetPath, unsigned mode);
// Names of the registered tables, in registration order.
std::vector<std::string> ResourceTableNames();

}  // namespace korv
