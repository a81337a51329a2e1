// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/ntfs/ntfsvolumereader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "engine/clcustomdriveobject.h"
#include "engine/ntfs/ntfsformat.h"
#include "engine/ntfs/ntfsrecord.h"
#include "platform/bitmap.h"
#include "platform/endian.h"
#include "platform/errors.h"
#include "platform/utf16.h"

namespace korv {

using namespace ntfs;

namespace {

// Reads an NTFS volume in layers: byte ranges become sector reads on the view, cluster lists turn
// attribute offsets into byte ranges, and record numbers are found through the MFT's own cluster
// list. Open has to succeed first, because it fills boot_, mft_ and mftRecords_, on which the
// later record reads depend. A query then loads a file's base and extension records, finds an
// attribute in them and reads its value or its runs. Path lookup repeats this for the index of one
// folder after another. Results are 0 or an error code, and a structure that contradicts itself
// gives kDamaged.
constexpr int kNotFound = 2;
constexpr uint64_t kMaxAttributeList = 0x40000;    // attribute lists are at most 256 KiB
constexpr uint64_t kMaxIndexData = 0x40000000;      // 1 GiB of index records per folder
// Step in which GetUsedBytes reads the cluster bitmap; one step covers 8,388,608 clusters.
constexpr uint64_t kChunk = 0x100000;

}  // namespace

// The steps build on each other: ReadBytes divides by sectorBytes_, and LoadMft needs the cluster
// and record sizes in boot_. On failure the half-built reader is destroyed and only the error code
// comes back.
std::unique_ptr<clNtfsVolumeReader> clNtfsVolumeReader::Open(clCustomDriveObject& view, int& error) {
  std::unique_ptr<clNtfsVolumeReader> reader(new (std::nothrow) clNtfsVolumeReader(view));
  if (!reader) {
    error = kNoMemory;
    return nullptr;
  }
  reader->sectorBytes_ = view.geometry.bytesPerSector ? view.geometry.bytesPerSector : 512;
  std::vector<uint8_t> boot(std::max<uint32_t>(reader->sectorBytes_, kBootBytes));
  error = reader->ReadBytes(0, boot.data(), kBootBytes);
  if (error != 0) return nullptr;
  // A cluster must be a whole number of the view's sectors. With 4096-byte sectors and 2048-byte
  // clusters the remainder is 2048, and the volume is refused.
  if (!ReadNtfsBoot(boot.data(), reader->boot_) || reader->boot_.bytesPerCluster % reader->sectorBytes_ != 0) {
    error = kDamaged;
    return nullptr;
  }
  error = reader->LoadMft();
  if (error != 0) return nullptr;
  return reader;
}

std::unique_ptr<clVolumeReader> NewNtfsVolumeReader(clCustomDriveObject& view, int& error) {
  return clNtfsVolumeReader::Open(view, error);
}

// Whole-sector requests go straight into the caller's buffer; others are widened to full sectors
// and read through a temporary one. With 512-byte sectors, offset 1000 and length 100 give first =
// 1 and last = 3, so two sectors are read and the copy starts 488 bytes into them.
int clNtfsVolumeReader::ReadBytes(uint64_t offset, uint8_t* buffer, uint64_t length) {
  const uint64_t s = sectorBytes_;
  if (offset % s == 0 && length % s == 0) return view_.ReadSectors(buffer, offset / s, length / s);
  const uint64_t first = offset / s;
  const uint64_t last = (offset + length + s - 1) / s;
  std::vector<uint8_t> tmp;
  try {
    tmp.resize((last - first) * s);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  int r = view_.ReadSectors(tmp.data(), first, last - first);
  if (r != 0) return r;
  std::memcpy(buffer, tmp.data() + (offset - first * s), length);
  return 0;
}

// Maps a range of an attribute's data onto the volume, run by run. With 4096-byte clusters and
// runs of 2 and 3 clusters, offset 6000 and length 4000 take 2192 bytes from the first run and
// 1808 from the start of the second. On an error the buffer may already be partly filled.
int clNtfsVolumeReader::ReadListBytes(const ClusterList& list, uint64_t offset, uint8_t* buffer, uint64_t length) {
  const uint64_t bpc = boot_.bytesPerCluster;
  uint64_t runStart = 0;  // byte offset of the current run in the data
  for (const ClusterRun& run : list.Runs()) {
    if (length == 0) break;
    const uint64_t runBytes = run.length * bpc;
    if (offset < runStart + runBytes) {
      const uint64_t in = offset - runStart;
      const uint64_t n = std::min(length, runBytes - in);
      // A sparse run has no place on the volume, so its bytes are supplied as zeros without a
      // read.
      if (run.first == kSparseCluster) {
        std::memset(buffer, 0, n);
      } else {
        int r = ReadBytes(run.first * bpc + in, buffer, n);
        if (r != 0) return r;
      }
      buffer += n;
      offset += n;
      length -= n;
    }
    runStart += runBytes;
  }
  // Bytes still wanted after the last run mean the request reaches past what the list maps.
  return length == 0 ? 0 : kDamaged;
}

// Finds the MFT before ReadRecord can be used, since that method needs mft_ and mftRecords_.
// Record 0 is therefore read directly from the cluster named in the boot sector, and its first
// $DATA extent gives a provisional map. If the MFT has an attribute list, that map is used to read
// its extension records, and the merged extents then replace it.
int clNtfsVolumeReader::LoadMft() {
  const uint32_t frs = boot_.fileRecordSize;
  if (boot_.mftCluster == kNoCluster || boot_.mftCluster >= boot_.clusters) return kDamaged;
  NtfsFileRecords records;
  records.recordSize = frs;
  std::vector<uint8_t> rec(frs);
  int r = ReadBytes(boot_.mftCluster * boot_.bytesPerCluster, rec.data(), frs);
  if (r != 0) return r;
  if (!ConvertFileRecord(rec.data(), frs)) return kDamaged;
  records.Add(0, rec.data());
  // The first extent locates the records of the MFT's own extension records.
  std::vector<AttrLocation> data = FindAttributes(records, kAttrData, u"");
  if (data.empty() || !AttrNonResident(records.Record(0) + data[0].offset)) return kDamaged;
  const uint8_t* first = records.Record(0) + data[0].offset;
  if (DecodeRuns(first, AttrLength(first), mft_, boot_.clusters) != RunsError::kNone) return kDamaged;
  // The first run must start where record 0 was just read; otherwise the boot sector and the MFT
  // disagree about its location.
  if (mft_.Runs().empty() || mft_.Runs()[0].first != boot_.mftCluster) return kDamaged;
  // The data size describes the whole MFT while this list may hold its first extent only, so the
  // smaller value counts. A 1 MiB data size with 64 mapped clusters of 4096 bytes and 1024-byte
  // records gives 256 reachable records.
  mftRecords_ = std::min(mft_.byteSize, mft_.ClusterCount() * boot_.bytesPerCluster) / frs;
  if (FindAttributes(records, kAttrAttributeList, u"").empty()) return 0;
  NtfsFileRecords all;
  // This works only for extension records inside the first extent; a number beyond mftRecords_
  // ends in kDamaged.
  r = ReadFileRecords(0, all);
  if (r != 0) return r;
  ClusterList merged;
  if (MergedRuns(all, FindAttributes(all, kAttrData, u""), merged, boot_.clusters) != RunsError::kNone) return kDamaged;
  mft_ = merged;
  mftRecords_ = std::min(mft_.byteSize, mft_.ClusterCount() * boot_.bytesPerCluster) / frs;
  return 0;
}

int clNtfsVolumeReader::ReadRecord(uint64_t n, uint8_t* record) {
  const uint32_t frs = boot_.fileRecordSize;
  if (n >= mftRecords_) return kDamaged;
  int r = ReadListBytes(mft_, n * frs, record, frs);
  if (r != 0) return r;
  return ConvertFileRecord(record, frs) ? 0 : kDamaged;
}

// Puts the base record first and then each extension record that the attribute list names. The
// list itself is loaded while only the base record is present, so it has to be found there. After
// an error, records may hold part of the file and must not be used.
int clNtfsVolumeReader::ReadFileRecords(uint64_t n, NtfsFileRecords& records) {
  const uint32_t frs = boot_.fileRecordSize;
  records.Clear();
  records.recordSize = frs;
  std::vector<uint8_t> rec(frs);
  int r = ReadRecord(n, rec.data());
  if (r != 0) return r;
  // A record not in use belongs to no current file, so it counts as absent, not as damage.
  if (!(Get16(rec.data() + kFrFlags) & kFrFlagInUse)) return kNotFound;
  std::vector<uint32_t> offsets;
  if (!ListAttributes(rec.data(), frs, offsets)) return kDamaged;
  records.Add(n, rec.data());
  std::vector<uint8_t> list;
  if (FindAttributes(records, kAttrAttributeList, u"").empty()) return 0;
  r = LoadAttribute(records, kAttrAttributeList, u"", kMaxAttributeList, list);
  if (r != 0) return r;
  std::vector<AttrListItem> items;
  if (!ParseAttributeList(list.data(), list.size(), items)) return kDamaged;
  for (uint64_t ext : ExtensionRecordNumbers(items, n)) {
    r = ReadRecord(ext, rec.data());
    if (r != 0) return r;
    // An extension record must name n as its base. This rejects a record that belongs to another
    // file.
    if (RefRecord(Get64(rec.data() + kFrBaseRecord)) != n || !ListAttributes(rec.data(), frs, offsets)) return kDamaged;
    records.Add(ext, rec.data());
  }
  return 0;
}

// A resident value is taken from its record; otherwise all extents are merged into one cluster
// list and read from offset 0.
int clNtfsVolumeReader::LoadAttribute(const NtfsFileRecords& records, uint32_t type, std::u16string_view name,
                                      uint64_t maxBytes, std::vector<uint8_t>& data) {
  std::vector<AttrLocation> found = FindAttributes(records, type, name);
  if (found.empty()) return kNotFound;
  const uint8_t* a = records.Record(found[0].record) + found[0].offset;
  if (!AttrNonResident(a)) {
    uint32_t length = 0;
    const uint8_t* v = AttrValue(a, length);
    data.assign(v, v + length);
    return 0;
  }
  ClusterList list;
  if (MergedRuns(records, found, list, boot_.clusters) != RunsError::kNone) return kDamaged;
  const uint64_t size = list.byteSize;
  // Both limits are tested before allocating, so a damaged size field cannot demand a huge buffer
  // or more bytes than the runs map.
  if (size > maxBytes || size > list.ClusterCount() * boot_.bytesPerCluster) return kDamaged;
  try {
    data.resize(size);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return ReadListBytes(list, 0, data.data(), size);
}

// Counts the set bits of the bitmap file's unnamed data, one bit per cluster, holding at most one
// chunk in memory.
int clNtfsVolumeReader::GetUsedBytes(uint64_t& usedBytes) {
  NtfsFileRecords records;
  int r = ReadFileRecords(kRecordBitmap, records);
  if (r != 0) return r;
  std::vector<AttrLocation> found = FindAttributes(records, kAttrData, u"");
  if (found.empty() || !AttrNonResident(records.Record(found[0].record) + found[0].offset)) return kDamaged;
  ClusterList list;
  if (MergedRuns(records, found, list, boot_.clusters) != RunsError::kNone) return kDamaged;
  const uint64_t bytes = (boot_.clusters + 7) / 8;
  if (list.ClusterCount() * boot_.bytesPerCluster < bytes) return kDamaged;
  std::vector<uint8_t> chunk;
  try {
    chunk.resize(std::min(bytes, kChunk));
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  uint64_t used = 0;
  for (uint64_t at = 0; at < bytes; at += kChunk) {
    const uint64_t n = std::min(kChunk, bytes - at);
    r = ReadListBytes(list, at, chunk.data(), n);
    if (r != 0) return r;
    // The last byte may have bits beyond the final cluster, which must not be counted. With 10
    // clusters the bitmap takes 2 bytes, but 10 bits are counted, not 16.
    const uint64_t bits = std::min<uint64_t>(n * 8, boot_.clusters - at * 8);
    used += BitCount(chunk.data(), 0, bits);
  }
  usedBytes = used * boot_.bytesPerCluster;
  return 0;
}

int clNtfsVolumeReader::GetSpace(uint64_t& totalBytes, uint64_t& freeBytes) {
  uint64_t used = 0;
  int r = GetUsedBytes(used);
  if (r != 0) return r;
  totalBytes = boot_.clusters * boot_.bytesPerCluster;
  // The minimum keeps the unsigned subtraction from wrapping.
  freeBytes = totalBytes - std::min(used, totalBytes);
  return 0;
}

int clNtfsVolumeReader::GetLabel(std::u16string& label) {
  NtfsFileRecords records;
  int r = ReadFileRecords(kRecordVolume, records);
  if (r != 0) return r;
  label.clear();
  std::vector<AttrLocation> found = FindAttributes(records, kAttrVolumeName, u"");
  // A volume without a name attribute is valid: the label stays empty and the result is 0.
  if (found.empty()) return 0;
  const uint8_t* a = records.Record(found[0].record) + found[0].offset;
  if (AttrNonResident(a)) return kDamaged;
  uint32_t length = 0;
  const uint8_t* v = AttrValue(a, length);
  // An odd trailing byte is ignored: a length of 5 gives two characters.
  for (uint32_t i = 0; i + 1 < length; i += 2) label.push_back(static_cast<char16_t>(Get16(v + i)));
  return 0;
}

// Small folders keep their entries in the index root alone; larger ones add index records in an
// allocation, with a bitmap of those in use. A record without a "$I30" root, such as a plain
// file's, gives kNotFound.
int clNtfsVolumeReader::ReadFolderEntries(uint64_t folder, IndexEntryList& entries) {
  NtfsFileRecords records;
  int r = ReadFileRecords(folder, records);
  if (r != 0) return r;
  std::vector<AttrLocation> root = FindAttributes(records, kAttrIndexRoot, u"$I30");
  if (root.empty()) return kNotFound;
  const uint8_t* a = records.Record(root[0].record) + root[0].offset;
  if (AttrNonResident(a)) return kDamaged;
  IndexSourceData d;
  d.root = AttrValue(a, d.rootLength);
  if (d.rootLength < kIrHeader + kIhBytes) return kDamaged;
  d.indexRecordSize = Get32(d.root + kIrIndexRecordSize);
  if (d.indexRecordSize < 512 || d.indexRecordSize > 0x10000 || !std::has_single_bit(d.indexRecordSize))
    return kDamaged;
  d.vcnUnit = IndexVcnUnit(d.indexRecordSize, boot_.bytesPerCluster, boot_.bytesPerSector);
  // The source data keeps raw pointers into these two vectors, so they must stay alive and
  // unresized until the entries are collected.
  std::vector<uint8_t> allocation, bitmap;
  if (!FindAttributes(records, kAttrIndexAllocation, u"$I30").empty()) {
    r = LoadAttribute(records, kAttrIndexAllocation, u"$I30", kMaxIndexData, allocation);
    if (r != 0) return r;
    // The cap is 2 MiB, ample because 1 GiB of 512-byte index records needs 256 KiB of bits.
    r = LoadAttribute(records, kAttrBitmap, u"$I30", kMaxIndexData / 512, bitmap);
    // An allocation without its bitmap is damage; passing kNotFound on would make the folder look
    // absent.
    if (r != 0) return r == kNotFound ? kDamaged : r;
    d.allocation = allocation.data();
    d.allocationLength = allocation.size();
    d.bitmap = bitmap.data();
    d.bitmapLength = bitmap.size();
    if (d.bitmapLength * 8 < IndexRecordCount(d)) return kDamaged;
  }
  // The order matters: the records are converted before entries are collected from them.
  if (!ConvertIndexRecords(d) || !CollectIndexEntries(d, entries)) return kDamaged;
  return 0;
}

// Takes the size from the attribute header without reading any runs. A file with no unnamed data
// has size 0, which is not an error.
int clNtfsVolumeReader::DataSize(uint64_t n, uint64_t& size) {
  NtfsFileRecords records;
  int r = ReadFileRecords(n, records);
  if (r != 0) return r;
  std::vector<AttrLocation> found = FindAttributes(records, kAttrData, u"");
  size = 0;
  for (const AttrLocation& l : found) {
    const uint8_t* a = records.Record(l.record) + l.offset;
    if (!AttrNonResident(a)) {
      size = Get32(a + kAtValueLength);
      return 0;
    }
    // The size of a non-resident stream is taken from the extent that starts at VCN 0, so later
    // extents are passed over.
    if (AttrStartVcn(a) == 0) {
      size = Get64(a + kAtDataSize);
      return 0;
    }
  }
  return 0;
}

// Resolves the path one part at a time from the root, and sets recordNumber only on success. Names
// of every namespace are compared, so a DOS short name also finds its file.
int clNtfsVolumeReader::FindPath(std::u16string_view path, uint64_t& recordNumber) {
  uint64_t current = kRecordRoot;
  IndexEntryList entries;
  FileNameInfo fn;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find(u'\\', at);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view part = path.substr(at, end - at);
    at = end + 1;
    // Skipping empty parts lets an empty path or "\" give the root and tolerates leading, doubled
    // or trailing backslashes.
    if (part.empty()) continue;
    int r = ReadFolderEntries(current, entries);
    if (r != 0) return r;
    bool found = false;
    for (size_t i = 0; i < entries.Count() && !found; ++i) {
      const uint8_t* e = entries.Entry(i);
      if (!ParseFileName(e + kIeKey, Get16(e + kIeKeyLength), fn)) continue;
      if (EqualsNoCase(fn.name, part)) {
        current = RefRecord(Get64(e + kIeFileReference));
        found = true;
      }
    }
    if (!found) return kNotFound;
  }
  recordNumber = current;
  return 0;
}

int clNtfsVolumeReader::ReadFileData(uint64_t recordNumber, std::u16string_view stream, std::vector<uint8_t>& data,
                                     uint64_t maxBytes) {
  NtfsFileRecords records;
  int r = ReadFileRecords(recordNumber, records);
  if (r != 0) return r;
  return LoadAttribute(records, kAttrData, stream, maxBytes, data);
}

int clNtfsVolumeReader::ListFolder(std::u16string_view path, std::vector<VolumeDirItem>& items) {
  items.clear();
  uint64_t folder = kRecordRoot;
  int r = FindPath(path, folder);
  if (r != 0) return r;
  IndexEntryList entries;
  FileNameInfo fn;
  r = ReadFolderEntries(folder, entries);
  if (r != 0) return r;
  for (size_t i = 0; i < entries.Count(); ++i) {
    const uint8_t* e = entries.Entry(i);
    if (!ParseFileName(e + kIeKey, Get16(e + kIeKeyLength), fn)) continue;
    // A file can have a separate DOS name entry; leaving it out keeps the file from being listed
    // twice.
    if (fn.nameSpace == kNamespaceDos) continue;
    const uint64_t record = RefRecord(Get64(e + kIeFileReference));
    if (record < kFirstUserRecord) continue;  // the volume's own files are not listed
    VolumeDirItem item;
    item.name = fn.name;
    // The directory bit is cleared here and set again from the index's own directory flag, which
    // lies outside the low 16 bits kept by the mask.
    item.attributes = (fn.flags & 0xFFFF) & ~kAttrDirectory;
    if (fn.flags & kFnFlagDirectory) item.attributes |= kAttrDirectory;
    // The size in an index entry can lag behind the file, so the file's own record is preferred.
    // The entry's size serves when that record cannot be read, so one bad file does not fail the
    // listing.
    if (!item.IsFolder() && DataSize(record, item.size) != 0) item.size = fn.dataSize;
    items.push_back(std::move(item));
  }
  return 0;
}

}  // namespace korv
