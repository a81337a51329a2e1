// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/resources.h"

#include <mutex>
#include <string_view>

#include "platform/atomicfile.h"

namespace korv {

namespace {

// Keeps one process-wide list of embedded resource tables and finds bytes in it by number. Static
// ResourceTableRegistration objects append to the list, and LoadBinResource scans it in that order
// under the same mutex. ReadBinResource and ExtractBinResource build on that lookup, one copying
// the bytes and the other writing them to a file.
struct Table {
  const char* name;
  const ResourceEntry* entries;
  size_t count;
};

// Function-local so that registrations from other translation units' static objects find it made.
std::vector<Table>& Tables() {
  static std::vector<Table> tables;
  return tables;
}

// Function-local for the same reason as the list: registrations take this lock before main.
std::mutex& TablesLock() {
  static std::mutex m;
  return m;
}

}  // namespace

ResourceTableRegistration::ResourceTableRegistration(const char* name, const ResourceEntry* entries, size_t count) {
  std::lock_guard<std::mutex> lock(TablesLock());
  // Only the pointers are stored, so the name must live as long as the entries.
  Tables().push_back({name, entries, count});
}

std::optional<std::span<const uint8_t>> LoadBinResource(int id) {
  std::lock_guard<std::mutex> lock(TablesLock());
  for (const Table& t : Tables())
    for (size_t i = 0; i < t.count; ++i)
      if (t.entries[i].id == id) return std::span<const uint8_t>(t.entries[i].data, t.entries[i].size);
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> ReadBinResource(int id) {
  auto bytes = LoadBinResource(id);
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

int ExtractBinResource(int id, const std::string& targetPath, unsigned mode) {
  auto bytes = LoadBinResource(id);
  if (!bytes) return 2;
  // The explicit length writes the data whole, zero bytes included.
  return WriteFileAtomic(targetPath, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), mode);
}

std::vector<std::string> ResourceTableNames() {
  std::lock_guard<std::mutex> lock(TablesLock());
  std::vector<std::string> out;
  for (const Table& t : Tables()) out.push_back(t.name);
  return out;
}

}  // namespace korv
