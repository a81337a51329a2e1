// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/fat/fatvolumereader.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "engine/clcustomdiskobject.h"
#include "engine/clcustomdriveobject.h"
#include "engine/fat/fatdirectory.h"
#include "engine/fat/fatformat.h"
#include "platform/endian.h"
#include "platform/errors.h"
#include "platform/formatutil.h"
#include "platform/utf16.h"

namespace korv {

using namespace fat;

namespace {

// Reads the free space, label and folder contents of a FAT volume through its view. Open comes
// first: it fills boot_, variant_, geometry_ and facts_, which the other methods use without
// checking them again. LoadFat and LoadRoot read the table and the root folder on first use and
// keep them in fat_ and root_, while subfolders are read again for each listing. Read errors are
// passed up unchanged.
constexpr uint64_t kMaxFolderBytes = 65536 * kDirEntrySize;

// Splits "\a\b", "X:\a\b\" into its names.
std::vector<std::u16string> SplitPath(std::u16string_view path) {
  // The drive prefix is dropped and empty names are skipped, so "X:\", "\" and an empty path all
  // give no names, which ListFolder takes as the root.
  if (path.size() >= 2 && path[1] == u':') path.remove_prefix(2);
  std::vector<std::u16string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find(u'\\', i);
    if (j == std::u16string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace

int clFatVolumeReader::ReadArea(void* buffer, uint64_t lba, uint64_t count) {
  const uint32_t bps = geometry_.bytesPerSector;
  // At least one sector per request, so the loop still advances when a sector is larger than
  // kMaxTransfer.
  const uint64_t chunk = std::max<uint64_t>(kMaxTransfer / bps, 1);
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const uint64_t n = std::min(count, chunk);
    int r = view_.ReadSectors(p, lba, n);
    if (r != 0) return r;
    p += n * bps;
    lba += n;
    count -= n;
  }
  return 0;
}

int clFatVolumeReader::Open() {
  const uint32_t bps = view_.geometry.bytesPerSector ? view_.geometry.bytesPerSector : 512;
  // Room for a whole device sector, since ReadSectors delivers full sectors, and for at least
  // kBootSectorSize bytes.
  boot_.assign(std::max<uint32_t>(bps, kBootSectorSize), 0);
  int r = view_.ReadSectors(boot_.data(), 0, 1);
  if (r != 0) return r;
  if (!DetectFatVariant(boot_.data(), variant_)) return kDamaged;
  // ReadFatGeometry leaves these two fields as they are, and ReadArea later divides by
  // bytesPerSector, so they are set here from the view.
  geometry_.bytesPerSector = bps;
  geometry_.totalSectors = view_.geometry.totalSectors;
  if (!ReadFatGeometry(boot_.data(), variant_, bps, view_.geometry.totalSectors, geometry_, facts_)) return kDamaged;
  return 0;
}

int clFatVolumeReader::LoadFat() {
  if (!fat_.Empty()) return 0;
  if (!fat_.Allocate(variant_, geometry_.fatBytes)) return kNoMemory;
  int r = ReadArea(fat_.Data(), geometry_.fat1Sector, geometry_.fatBytes / geometry_.bytesPerSector);
  // A non-empty table counts as loaded. Without this, the next call would accept a zeroed or
  // half-read table, and GetSpace would report its zero entries as free space.
  if (r != 0) fat_.Free();
  return r;
}

uint32_t clFatVolumeReader::FirstCluster(const uint8_t* e) const {
  return variant_ == FatVariant::kFat32 ? EntryFirstCluster(e) : Get16(e + kDirClusterLow);
}

int clFatVolumeReader::LoadDirectory(uint32_t firstCluster, std::vector<uint8_t>& data) {
  int r = LoadFat();
  if (r != 0) return r;
  ClusterList list;
  // The size limit is 65536 entries of 32 bytes, 2 MiB. It is checked before the buffer is
  // allocated, so a damaged chain cannot demand memory for a large part of the volume.
  if (!DirectoryClusterList(fat_, firstCluster, facts_.lastCluster, geometry_.bytesPerCluster, list) ||
      list.byteSize > std::max<uint64_t>(kMaxFolderBytes, geometry_.bytesPerCluster))
    return kDamaged;
  try {
    data.assign(list.byteSize, 0);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  const uint64_t spc = geometry_.SectorsPerCluster();
  uint8_t* p = data.data();
  for (const ClusterRun& run : list.Runs()) {
    // Cluster numbers start at 2, at the data area's first sector. With dataSector 1000 and 8
    // sectors per cluster, a run of 3 clusters from cluster 5 reads 24 sectors from sector 1024.
    r = ReadArea(p, geometry_.dataSector + (run.first - kFirstDataCluster) * spc, run.length * spc);
    if (r != 0) return r;
    p += run.length * geometry_.bytesPerCluster;
  }
  return 0;
}

int clFatVolumeReader::LoadRoot() {
  if (rootLoaded_) return 0;
  int r = 0;
  if (variant_ == FatVariant::kFat32) {
    // The FAT32 root is an ordinary cluster chain; a root cluster of 0 fails in the chain walk and
    // comes back as kDamaged.
    r = LoadDirectory(facts_.rootCluster, root_);
  } else {
    // The FAT12/16 root is a fixed area outside the clusters. It is read in whole sectors and then
    // cut to rootDirBytes, so that bytes after the last entry are not parsed as entries.
    const uint64_t sectors = CeilDiv(geometry_.rootDirBytes, geometry_.bytesPerSector);
    try {
      root_.assign(sectors * geometry_.bytesPerSector, 0);
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
    r = ReadArea(root_.data(), geometry_.rootSector, sectors);
    if (r == 0) root_.resize(geometry_.rootDirBytes);
  }
  if (r != 0) {
    std::vector<uint8_t>().swap(root_);
    return r;
  }
  rootLoaded_ = true;
  return 0;
}

int clFatVolumeReader::GetSpace(uint64_t& totalBytes, uint64_t& freeBytes) {
  totalBytes = freeBytes = 0;
  int r = LoadFat();
  if (r != 0) return r;
  // Numbers 2 to 101 are 100 clusters, hence the minus 1. lastCluster also respects what the FAT
  // can describe, so total and free space cover the same clusters.
  const uint64_t clusters = static_cast<uint64_t>(facts_.lastCluster) - 1;
  totalBytes = clusters * geometry_.bytesPerCluster;
  freeBytes = fat_.CountFree(facts_.lastCluster) * geometry_.bytesPerCluster;
  return 0;
}

int clFatVolumeReader::GetLabel(std::u16string& label) {
  label.clear();
  int r = LoadRoot();
  if (r != 0) return r;
  for (size_t off = 0; off + kDirEntrySize <= root_.size(); off += kDirEntrySize) {
    const uint8_t* e = root_.data() + off;
    if (IsLabelEntry(e)) {
      label = DecodeOemText(e + kDirName, kDirShortNameSize);
      return 0;
    }
  }
  const bool fat32 = variant_ == FatVariant::kFat32;
  const uint8_t* b = boot_.data();
  // Reached only when the root holds no label entry. The label field of the boot sector counts
  // only if the extended signature is present, and "NO NAME" is the customary text for a volume
  // without a label.
  if (b[fat32 ? kBs32BootSignature : kBs16BootSignature] == kExtendedBootSignature) {
    std::u16string text = DecodeOemText(b + (fat32 ? kBs32VolumeLabel : kBs16VolumeLabel), kVolumeLabelSize);
    if (text != u"NO NAME") label = text;
  }
  return 0;
}

int clFatVolumeReader::ListFolder(std::u16string_view path, std::vector<VolumeDirItem>& items) {
  items.clear();
  int r = LoadRoot();
  if (r != 0) return r;
  const std::vector<uint8_t>* folder = &root_;
  std::vector<uint8_t> sub;
  for (const std::u16string& part : SplitPath(path)) {
    const std::vector<uint8_t>& dir = *folder;
    bool found = false;
    uint64_t off = 0;
    while (off < dir.size() && !found) {
      const uint8_t* record = dir.data() + off;
      const uint32_t len = RecordLength(record, dir.size() - off);
      // A length of 0 would leave `off` in place and the loop would never end.
      if (len == 0) return kDamaged;
      off += len;
      const uint8_t* e = ShortEntry(record, len);
      // Files and dot entries do not match, so a path that leads through a file, or contains "."
      // or "..", ends in ENOENT.
      if (!IsInUseShortEntry(e) || IsDotEntry(e) || !(EntryAttributes(e) & kDirAttrDirectory)) continue;
      // A folder is found by its long name or by its 8.3 name, ignoring case.
      if (!EqualsNoCase(RecordName(record, len), part) && !EqualsNoCase(DecodeShortName(e), part)) continue;
      std::vector<uint8_t> next;
      r = LoadDirectory(FirstCluster(e), next);
      if (r != 0) return r;
      sub.swap(next);  // `dir` may be `sub`: the walk of this level ends here
      folder = &sub;
      found = true;
    }
    if (!found) return ErrnoToCode(ENOENT);
  }
  const std::vector<uint8_t>& dir = *folder;
  uint64_t off = 0;
  while (off < dir.size()) {
    const uint8_t* record = dir.data() + off;
    const uint32_t len = RecordLength(record, dir.size() - off);
    // Items collected before the damaged record stay in `items`, so callers have to look at the
    // result code.
    if (len == 0) return kDamaged;
    off += len;
    const uint8_t* e = ShortEntry(record, len);
    if (!IsInUseShortEntry(e) || IsDotEntry(e)) continue;
    VolumeDirItem item;
    item.name = RecordName(record, len);
    // The FAT attribute bits are the low bits of the volume attributes.
    item.attributes = EntryAttributes(e) & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory | kAttrArchive);
    item.size = (item.attributes & kDirAttrDirectory) ? 0 : EntryFileSize(e);
    items.push_back(std::move(item));
  }
  return 0;
}

std::unique_ptr<clVolumeReader> NewFatVolumeReader(clCustomDriveObject& view, int& error) {
  auto reader = std::make_unique<clFatVolumeReader>(view);
  error = reader->Open();
  if (error != 0) return nullptr;
  return reader;
}

}  // namespace korv
