// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/volumereader.h"

#include "engine/fat/fatvolumereader.h"
#include "engine/ntfs/ntfsvolumereader.h"
#include "platform/errors.h"
#include "platform/utf16.h"

namespace korv {

// Chooses the reader for a volume kind and measures file data by walking folder listings through
// the reader interface. The size functions turn a failed listing into 0, so a caller cannot tell
// an unreadable folder from an empty one. PathDataSize finds its target in the parent's listing
// and hands folders to the recursive FolderBytes.
std::unique_ptr<clVolumeReader> OpenVolumeReader(clCustomDriveObject& view, FsKind kind, int& error) {
  error = 0;
  switch (kind) {
    case kFsFat12:
    case kFsFat16:
    case kFsFat32:
      return NewFatVolumeReader(view, error);
    case kFsNtfs:
      return NewNtfsVolumeReader(view, error);
    default:
      error = kNotPermitted;
      return nullptr;
  }
}

uint64_t RootFileSize(clVolumeReader& reader, std::u16string_view name) {
  std::vector<VolumeDirItem> items;
  if (reader.ListFolder(u"\\", items) != 0) return 0;
  for (const auto& it : items)
    if (!it.IsFolder() && EqualsNoCase(it.name, name)) return it.size;
  return 0;
}

namespace {

uint64_t FolderBytes(clVolumeReader& reader, const std::u16string& folder, int depth) {
  if (depth > 256) return 0;  // a cycle in a damaged volume ends here
  std::vector<VolumeDirItem> items;
  if (reader.ListFolder(folder, items) != 0) return 0;
  uint64_t sum = 0;
  for (const auto& it : items) {
    // IsFolder is false for a directory that is a reparse point, so the walk does not descend into
    // it and adds only the entry's own size.
    if (it.IsFolder()) {
      std::u16string sub = folder;
      // The root path already ends in a backslash; another one would give "\\a" instead of "\a".
      if (sub.empty() || sub.back() != u'\\') sub.push_back(u'\\');
      sum += FolderBytes(reader, sub + it.name, depth + 1);
    } else {
      sum += it.size;
    }
  }
  return sum;
}

}  // namespace

uint64_t PathDataSize(clVolumeReader& reader, std::u16string_view path) {
  std::u16string p(path);
  // Strip a drive prefix "X:".
  if (p.size() >= 2 && p[1] == u':') p = p.substr(2);
  // Noted before the trailing backslashes are stripped: "\a\b\" asks for a folder, so a plain file
  // named b counts as 0 there.
  bool folder = !p.empty() && p.back() == u'\\';
  while (p.size() > 1 && p.back() == u'\\') p.pop_back();
  if (p.empty() || p == u"\\") return FolderBytes(reader, u"\\", 0);
  size_t slash = p.find_last_of(u'\\');
  // For "\a" the slash is at 0 and the parent must be the root itself, not an empty string.
  std::u16string parent = slash == 0 ? std::u16string(u"\\") : p.substr(0, slash);
  std::u16string name = p.substr(slash + 1);
  std::vector<VolumeDirItem> items;
  if (reader.ListFolder(parent, items) != 0) return 0;
  for (const auto& it : items) {
    if (!EqualsNoCase(it.name, name)) continue;
    if (it.IsFolder()) return FolderBytes(reader, p, 0);
    return folder ? 0 : it.size;
  }
  return 0;
}

}  // namespace korv
