// SPDX-License-Identifier: GPL-3.0-or-later
#include "verify/volumetree.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "engine/clcustomdiskobject.h"
#include "engine/clcustomdriveobject.h"
#include "engine/clusterlist.h"
#include "engine/fat/fatdirectory.h"
#include "engine/fat/fatformat.h"
#include "engine/fat/fatgeometry.h"
#include "engine/fat/fattable.h"
#include "engine/ntfs/ntfsfilerecords.h"
#include "engine/ntfs/ntfsformat.h"
#include "engine/ntfs/ntfsindex.h"
#include "engine/ntfs/ntfsrecord.h"
#include "engine/ntfs/ntfsvolumereader.h"
#include "engine/volumereader.h"
#include "platform/endian.h"
#include "platform/errors.h"
#include "platform/formatutil.h"
#include "platform/utf16.h"

namespace korv {

namespace {

// Result for something that is simply not there, kept apart from read errors and kDamaged:
// OpenStream returns it for a stream the file does not have, FindTreeEntry for a path with no
// match.
constexpr int kAbsent = 2;
// Upper bound for one FAT folder: 65536 entries of 32 bytes are 2 MiB. LoadFolder refuses a longer
// chain before it allocates memory for it.
constexpr uint64_t kMaxFolderBytes = 65536 * fat::kDirEntrySize;
constexpr uint64_t kMaxSmallAttribute = 0x10000;  // reparse data and object ids are at most 16 KiB

// Reads the clusters of a cluster list in order: `size` bytes, holes as zeros.
class clRunStreamReader : public clTreeStreamReader {
 public:
  // firstSector: sector of cluster `clusterBase` (FAT: the data area and cluster 2; NTFS: 0 and 0).
  clRunStreamReader(clCustomDriveObject& view, ClusterList list, uint64_t size, uint32_t bytesPerCluster,
                    uint64_t firstSector, uint64_t clusterBase)
      : view_(view), list_(std::move(list)), size_(size), bpc_(bytesPerCluster), firstSector_(firstSector),
        clusterBase_(clusterBase) {}

  // Continues where the last call stopped and fills `buffer` up to `max`, crossing runs as needed.
  // `got` falls short of `max` only at the end of the data or on an error, so 0 with `got` == 0
  // means the end when `max` is not 0.
  int Read(uint8_t* buffer, uint64_t max, uint64_t& got) override {
    got = 0;
    const uint32_t bps = view_.geometry.bytesPerSector ? view_.geometry.bytesPerSector : 512;
    while (got < max && pos_ < size_) {
      if (run_ >= list_.Runs().size()) return kDamaged;  // the runs end before the data
      const ClusterRun& run = list_.Runs()[run_];
      const uint64_t runBytes = run.length * bpc_;
      // A used-up run is left on the next pass, not when its last byte is delivered, so a stream
      // that ends exactly with its last run finishes without touching the runs again.
      if (inRun_ >= runBytes) {
        ++run_;
        inRun_ = 0;
        continue;
      }
      // Whole sectors are read; the part past the data size is dropped.
      uint64_t n = std::min({max - got, runBytes - inRun_, size_ - pos_, static_cast<uint64_t>(kMaxTransfer)});
      // The sentinel is not a cluster number, so a hole has to be handled before any sector
      // arithmetic is done with run.first.
      if (run.first == kSparseCluster) {
        std::memset(buffer + got, 0, n);
      } else {
        // Byte offset from firstSector_. FAT example with 4 KiB clusters: cluster 5 at the start
        // of its run gives (5 - 2) * 4096 = 12288, which is sector 24 of the data area at 512
        // bytes per sector.
        const uint64_t byte = (run.first - clusterBase_) * bpc_ + inRun_;
        const uint64_t skip = byte % bps;  // a caller's odd chunk size leaves reads inside a sector
        // Shortened again because the read starts `skip` bytes early: skip + n must stay within
        // one transfer.
        n = std::min<uint64_t>(n, kMaxTransfer - skip);
        // With skip 100, n 1000 and 512-byte sectors this is CeilDiv(1100, 512) = 3 sectors, of
        // which bytes 100 to 1099 are used.
        const uint64_t sectors = CeilDiv(skip + n, bps);
        // Straight into the caller's buffer only when both ends lie on sector borders. Otherwise
        // whole sectors would spill past the n bytes wanted: the last 5000 bytes of a file need 10
        // sectors, or 5120 bytes, and the buffer may have no room for them.
        if (skip == 0 && n % bps == 0) {
          int r = view_.ReadSectors(buffer + got, firstSector_ + byte / bps, sectors);
          if (r != 0) return r;
        } else {
          // Grows when needed and is kept between calls, so repeated odd-sized reads do not
          // allocate each time.
          if (scratch_.size() < sectors * bps) scratch_.resize(sectors * bps);
          int r = view_.ReadSectors(scratch_.data(), firstSector_ + byte / bps, sectors);
          if (r != 0) return r;
          std::memcpy(buffer + got, scratch_.data() + skip, n);
        }
      }
      got += n;
      pos_ += n;
      inRun_ += n;
    }
    return 0;
  }

 private:
  clCustomDriveObject& view_;
  ClusterList list_;
  uint64_t size_;
  uint32_t bpc_;
  uint64_t firstSector_;
  uint64_t clusterBase_;
  // Bytes delivered so far. run_ and inRun_ describe the same position as a run index and a byte
  // offset inside that run, so all three must move together.
  uint64_t pos_ = 0;
  size_t run_ = 0;
  uint64_t inRun_ = 0;
  std::vector<uint8_t> scratch_;
};

// LZNT1: 4 KiB chunks, each behind a u16 header (length - 3 in bits 0-11, bit 15 set when
// compressed); a compressed chunk is groups of a flag byte and eight literals or back references
// whose offset/length split moves with the position inside the chunk. Every chunk but the last
// stands for 4 KiB of output (a short one is zero-padded). False on data that does not decode.
bool DecompressLznt1(const uint8_t* in, uint64_t inLength, uint8_t* out, uint64_t outLength) {
  constexpr uint64_t kChunkOut = 4096;
  uint64_t i = 0, chunkStart = 0;
  // Clearing the whole output first is what pads short chunks, and everything behind an early end
  // of the data, with zeros.
  std::memset(out, 0, outLength);
  while (i + 2 <= inLength && chunkStart < outLength) {
    const uint16_t header = Get16(in + i);
    // A zero header marks the end of the data; the rest of the output stays zero and the result is
    // still a success.
    if (header == 0) break;
    // Bytes that follow the header. The field holds the chunk's full length less 3 and the header
    // takes 2 of it, so 0x00A means 11 bytes and 0xFFF means 4096, a full plain chunk.
    const uint64_t length = (header & 0x0FFFu) + 1;
    i += 2;
    if (length > inLength - i) return false;
    const uint64_t end = i + length;
    // The last chunk may be cut by the end of the output; the bounds checks below use this end, so
    // nothing is written past `out`.
    const uint64_t chunkEnd = std::min(chunkStart + kChunkOut, outLength);
    uint64_t o = chunkStart;
    if (!(header & 0x8000)) {
      if (length > chunkEnd - chunkStart) return false;
      std::memcpy(out + o, in + i, length);
      i = end;
    } else {
      while (i < end) {
        // Bit 0 belongs to the first item of the group; a clear bit is a literal byte, a set bit a
        // two-byte back reference. The last group of a chunk may hold fewer than eight items.
        const uint8_t flags = in[i++];
        for (int bit = 0; bit < 8 && i < end; ++bit) {
          if (!(flags & (1u << bit))) {
            if (o >= chunkEnd) return false;
            out[o++] = in[i++];
            continue;
          }
          if (end - i < 2) return false;
          const uint16_t token = Get16(in + i);
          i += 2;
          const uint64_t pos = o - chunkStart;
          // Nothing precedes the first byte of a chunk that could be referred to, and pos - 1
          // below would wrap around.
          if (pos == 0) return false;
          int lengthShift = 0;
          // The offset takes 4 bits up to position 16 and one more each time the position doubles;
          // the length gets what is left of the 16. At position 100, v goes 99, 49, 24, 12, so the
          // shift is 3: 7 offset bits and 9 length bits. Token 0x3005 then means 25 bytes back, 8
          // bytes long.
          for (uint64_t v = pos - 1; v >= 0x10; v >>= 1) ++lengthShift;
          const uint64_t back = (token >> (12 - lengthShift)) + 1;
          const uint64_t count = (token & (0x0FFFu >> lengthShift)) + 3;
          // A reference may not reach back before its own chunk nor write past the chunk's end.
          if (back > pos || count > chunkEnd - o) return false;
          // Copied byte by byte, forwards, because source and destination may overlap: back 1 with
          // count 10 repeats the last byte ten times, which memcpy would not guarantee.
          for (uint64_t k = 0; k < count; ++k, ++o) out[o] = out[o - back];
        }
      }
    }
    // Advances by the full 4 KiB even when the chunk decoded to less, so the next chunk lands at
    // its proper place.
    chunkStart += kChunkOut;
  }
  return true;
}

// Reads a compressed NTFS stream unit by unit: a unit of all its clusters is stored plain, a unit
// without clusters is zeros, any other unit holds LZNT1 data in its first clusters.
class clCompressedStreamReader : public clTreeStreamReader {
 public:
  clCompressedStreamReader(clCustomDriveObject& view, ClusterList list, uint64_t size, uint32_t bytesPerCluster,
                           uint32_t unitClusters)
      : view_(view), list_(std::move(list)), size_(size), bpc_(bytesPerCluster), unit_(unitClusters) {}

  // Delivers bytes from the decoded unit in out_ and loads the next unit when that is used up. The
  // size_ limit keeps the padding behind the data in the last unit from reaching the caller.
  int Read(uint8_t* buffer, uint64_t max, uint64_t& got) override {
    got = 0;
    while (got < max && pos_ < size_) {
      if (have_ == 0 || used_ >= have_) {
        int r = LoadUnit();
        if (r != 0) return r;
      }
      const uint64_t n = std::min({max - got, have_ - used_, size_ - pos_});
      std::memcpy(buffer + got, out_.data() + used_, n);
      used_ += n;
      got += n;
      pos_ += n;
    }
    return 0;
  }

 private:
  // The next unit's clusters, in VCN order: (LCN or kSparseCluster, count).
  void NextUnitRuns(std::vector<std::pair<uint64_t, uint64_t>>& runs) {
    runs.clear();
    // A run can cover several units and a unit several runs. With 16-cluster units, a run of 20
    // clusters followed by a hole of 12 gives first (LCN, 16), then (LCN + 16, 4) and (hole, 12).
    // inRun_ counts clusters here, not bytes.
    uint64_t want = unit_;
    while (want > 0 && run_ < list_.Runs().size()) {
      const ClusterRun& run = list_.Runs()[run_];
      const uint64_t n = std::min(want, run.length - inRun_);
      runs.emplace_back(run.first == kSparseCluster ? kSparseCluster : run.first + inRun_, n);
      inRun_ += n;
      want -= n;
      if (inRun_ == run.length) {
        ++run_;
        inRun_ = 0;
      }
    }
  }

  // Decodes the next unit into out_. The number of clusters ahead of the first hole decides how:
  // all of the unit, none, or some, the last being LZNT1 data. Units must be loaded in order,
  // since run_ and inRun_ only move forward.
  int LoadUnit() {
    const uint64_t unitBytes = static_cast<uint64_t>(unit_) * bpc_;
    if (out_.size() != unitBytes) {
      out_.resize(unitBytes);
      in_.resize(unitBytes);
    }
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    NextUnitRuns(runs);
    // Read asks for a unit only while data is still due, so running out of runs here means the
    // list is too short for the size.
    if (runs.empty()) return kDamaged;
    uint64_t allocated = 0;
    for (const auto& r : runs) {
      if (r.first == kSparseCluster) break;
      allocated += r.second;
    }
    uint64_t total = 0;
    for (const auto& r : runs) total += r.second;
    const uint32_t bps = view_.geometry.bytesPerSector ? view_.geometry.bytesPerSector : 512;
    // A plain unit is read directly to its final place; compressed data goes to in_ first, as it
    // cannot be decoded over itself.
    uint8_t* target = allocated == unit_ ? out_.data() : in_.data();
    uint64_t at = 0;
    for (const auto& r : runs) {
      if (r.first == kSparseCluster) break;
      for (uint64_t done = 0; done < r.second * bpc_;) {
        // `at` goes on across runs, so clusters scattered over the disk end up back to back, as
        // the decoder needs them.
        const uint64_t n = std::min<uint64_t>(r.second * bpc_ - done, kMaxTransfer);
        int e = view_.ReadSectors(target + at, (r.first * bpc_ + done) / bps, n / bps);
        if (e != 0) return e;
        done += n;
        at += n;
      }
    }
    if (allocated == 0) {
      std::memset(out_.data(), 0, unitBytes);
    } else if (allocated < unit_ && !DecompressLznt1(in_.data(), allocated * bpc_, out_.data(), unitBytes)) {
      return kDamaged;
    }
    // Counts the holes too, since they are part of what the unit stands for: 4 stored clusters and
    // 12 holes yield 16 clusters of data.
    have_ = total * bpc_;
    used_ = 0;
    return 0;
  }

  clCustomDriveObject& view_;
  ClusterList list_;
  uint64_t size_;
  uint32_t bpc_;
  uint32_t unit_;
  uint64_t pos_ = 0;
  size_t run_ = 0;
  uint64_t inRun_ = 0;
  std::vector<uint8_t> in_, out_;
  uint64_t have_ = 0, used_ = 0;
};

// Serves a resident NTFS stream, whose bytes sit in the file record itself. It owns a copy because
// the records it came from are gone once OpenStream returns.
class clMemoryStreamReader : public clTreeStreamReader {
 public:
  explicit clMemoryStreamReader(std::vector<uint8_t> data) : data_(std::move(data)) {}
  int Read(uint8_t* buffer, uint64_t max, uint64_t& got) override {
    got = std::min<uint64_t>(max, data_.size() - pos_);
    if (got) std::memcpy(buffer, data_.data() + pos_, got);
    pos_ += got;
    return 0;
  }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

// FAT date and time fields to seconds since 1970 (the fields carry local time; taken as UTC).
int64_t FatTime(uint16_t date, uint16_t time) {
  // A zero date field means that no date was recorded; decoding it would give month -1 and day 0.
  if (date == 0) return 0;
  std::tm t{};
  // The date packs years since 1980 in bits 9 to 15, the month in bits 5 to 8 and the day below
  // them. 0x5821 gives year 44 (tm_year 124), month 1 (tm_mon 0) and day 1.
  t.tm_year = 80 + (date >> 9);
  t.tm_mon = ((date >> 5) & 15) - 1;
  t.tm_mday = date & 31;
  t.tm_hour = time >> 11;
  t.tm_min = (time >> 5) & 63;
  // FAT stores seconds in steps of two, so modification times have a two-second grain.
  t.tm_sec = (time & 31) * 2;
  return static_cast<int64_t>(timegm(&t));
}

// ---- FAT ---------------------------------------------------------------------------------

class clFatTree : public clVolumeTree {
 public:
  explicit clFatTree(clCustomDriveObject& view) : view_(view) {}

  // Has to succeed before List or OpenStream is used: it settles the variant and geometry and
  // loads the whole first FAT into memory, so later cluster chains are followed without further
  // FAT reads.
  int Open() {
    const uint32_t bps = view_.geometry.bytesPerSector ? view_.geometry.bytesPerSector : 512;
    std::vector<uint8_t> boot(std::max<uint32_t>(bps, fat::kBootSectorSize));
    int r = view_.ReadSectors(boot.data(), 0, 1);
    if (r != 0) return r;
    if (!fat::DetectFatVariant(boot.data(), variant_)) return kDamaged;
    geometry_.bytesPerSector = bps;
    geometry_.totalSectors = view_.geometry.totalSectors;
    if (!fat::ReadFatGeometry(boot.data(), variant_, bps, view_.geometry.totalSectors, geometry_, facts_))
      return kDamaged;
    // The table must be allocated for the detected variant before the sectors are read into it.
    if (!fat_.Allocate(variant_, geometry_.fatBytes)) return kNoMemory;
    return ReadArea(fat_.Data(), geometry_.fat1Sector, geometry_.fatBytes / bps);
  }

  int List(const TreeEntry* folder, std::vector<TreeEntry>& entries) override {
    entries.clear();
    std::vector<uint8_t> dir;
    // fileId holds the folder's first cluster; a null folder means the root, which LoadFolder
    // finds on its own.
    int r = LoadFolder(folder ? static_cast<uint32_t>(folder->fileId) : 0, folder == nullptr, dir);
    if (r != 0) return r;
    uint64_t off = 0;
    while (off < dir.size()) {
      const uint8_t* record = dir.data() + off;
      // The end marker closes the folder; what follows in the cluster is unused and must not be
      // parsed.
      if (record[0] == fat::kEntryEnd) break;
      const uint32_t len = fat::RecordLength(record, dir.size() - off);
      // A length of zero would keep the loop on the same record for ever.
      if (len == 0) return kDamaged;
      off += len;
      const uint8_t* e = fat::ShortEntry(record, len);
      // The dot entries point to the folder itself and its parent; listing them would send a
      // recursive walk round in circles.
      if (!fat::IsInUseShortEntry(e) || fat::IsDotEntry(e)) continue;
      TreeEntry item;
      item.name = fat::RecordName(record, len);
      item.shortName = fat::DecodeShortName(e);
      // Keeps read-only, hidden, system, directory and archive; the volume label bit and the two
      // top bits are dropped.
      item.attributes = fat::EntryAttributes(e) & 0x37;
      item.folder = (item.attributes & kAttrDirectory) != 0;
      item.size = item.folder ? 0 : fat::EntryFileSize(e);
      // Only FAT32 keeps the upper half of the cluster number in the entry; on FAT12 and FAT16
      // that word is not part of it, so just the low word is read.
      item.fileId = variant_ == fat::FatVariant::kFat32 ? fat::EntryFirstCluster(e) : Get16(e + fat::kDirClusterLow);
      item.modified = FatTime(Get16(e + fat::kDirWriteDate), Get16(e + fat::kDirWriteTime));
      entries.push_back(std::move(item));
    }
    return 0;
  }

  int OpenStream(const TreeEntry& file, std::u16string_view stream,
                 std::unique_ptr<clTreeStreamReader>& reader) override {
    // FAT files have a single, unnamed stream.
    if (!stream.empty() || file.folder) return kAbsent;
    ClusterList list;
    // An empty file owns no clusters, so its chain is not looked up; the reader gets an empty list
    // and size 0 and reports the end at once.
    if (file.size != 0 && !fat::ChainToClusterList(fat_, static_cast<uint32_t>(file.fileId), facts_.lastCluster,
                                                   file.size, geometry_.bytesPerCluster, list))
      return kDamaged;
    reader = std::make_unique<clRunStreamReader>(view_, std::move(list), file.size, geometry_.bytesPerCluster,
                                                 geometry_.dataSector, fat::kFirstDataCluster);
    return 0;
  }

 private:
  int ReadArea(uint8_t* p, uint64_t lba, uint64_t count) {
    const uint32_t bps = geometry_.bytesPerSector;
    // At least one sector per read, or the loop would not advance if a sector were larger than
    // kMaxTransfer.
    const uint64_t chunk = std::max<uint64_t>(kMaxTransfer / bps, 1);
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

  int LoadFolder(uint32_t cluster, bool root, std::vector<uint8_t>& data) {
    try {
      // The FAT12 and FAT16 root is a fixed area outside the cluster chains. It is read in whole
      // sectors and then trimmed to its exact byte size.
      if (root && variant_ != fat::FatVariant::kFat32) {
        const uint64_t sectors = CeilDiv(geometry_.rootDirBytes, geometry_.bytesPerSector);
        data.assign(sectors * geometry_.bytesPerSector, 0);
        int r = ReadArea(data.data(), geometry_.rootSector, sectors);
        data.resize(geometry_.rootDirBytes);
        return r;
      }
      // On FAT32 the root is an ordinary chain whose first cluster comes from the boot sector
      // facts, so it shares the path below.
      if (root) cluster = facts_.rootCluster;
      ClusterList list;
      // The size is checked before the buffer is allocated. One cluster is accepted whatever its
      // size, as a folder cannot take up less.
      if (!fat::DirectoryClusterList(fat_, cluster, facts_.lastCluster, geometry_.bytesPerCluster, list) ||
          list.byteSize > std::max<uint64_t>(kMaxFolderBytes, geometry_.bytesPerCluster))
        return kDamaged;
      data.assign(list.byteSize, 0);
      const uint64_t spc = geometry_.SectorsPerCluster();
      uint8_t* p = data.data();
      for (const ClusterRun& run : list.Runs()) {
        int r = ReadArea(p, geometry_.dataSector + (run.first - fat::kFirstDataCluster) * spc, run.length * spc);
        if (r != 0) return r;
        p += run.length * geometry_.bytesPerCluster;
      }
      return 0;
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
  }

  clCustomDriveObject& view_;
  fat::FatVariant variant_ = fat::FatVariant::kFat16;
  FsGeometry geometry_;
  fat::FatVolumeFacts facts_;
  fat::FatTable fat_;
};

// ---- NTFS --------------------------------------------------------------------------------

// NTFS times count 100 ns from 1601.
int64_t NtfsTime(uint64_t t) { return static_cast<int64_t>(t / 10000000ull) - 11644473600ll; }

class clNtfsTree : public clVolumeTree {
 public:
  explicit clNtfsTree(clCustomDriveObject& view) : view_(view) {}

  // reader_ stays null on failure and the other methods use it unchecked, so the tree may be used
  // only after this returned 0.
  int Open() {
    int error = 0;
    reader_ = clNtfsVolumeReader::Open(view_, error);
    return reader_ ? 0 : error;
  }

  // Goes over the index twice: a file with a separate 8.3 name has two entries with the same
  // record number, and the DOS names are gathered first so that they can be attached whichever
  // entry comes first.
  int List(const TreeEntry* folder, std::vector<TreeEntry>& entries) override {
    entries.clear();
    IndexEntryList index;
    int r = reader_->ReadFolderEntries(folder ? folder->fileId : ntfs::kRecordRoot, index);
    if (r != 0) return r;
    std::vector<std::pair<uint64_t, std::u16string>> dosNames;
    FileNameInfo fn;
    for (size_t i = 0; i < index.Count(); ++i) {
      const uint8_t* e = index.Entry(i);
      if (!ParseFileName(e + ntfs::kIeKey, Get16(e + ntfs::kIeKeyLength), fn)) continue;
      if (fn.nameSpace == ntfs::kNamespaceDos)
        dosNames.emplace_back(RefRecord(Get64(e + ntfs::kIeFileReference)), fn.name);
    }
    for (size_t i = 0; i < index.Count(); ++i) {
      const uint8_t* e = index.Entry(i);
      if (!ParseFileName(e + ntfs::kIeKey, Get16(e + ntfs::kIeKeyLength), fn)) continue;
      if (fn.nameSpace == ntfs::kNamespaceDos) continue;
      const uint64_t record = RefRecord(Get64(e + ntfs::kIeFileReference));
      // Leaves out the file system's own metadata files, and with them the root's "." entry, which
      // refers to the root itself.
      if (record < ntfs::kFirstUserRecord) continue;
      TreeEntry item;
      item.name = fn.name;
      item.fileId = record;
      if (fn.nameSpace == 3) item.shortName = fn.name;  // Win32-and-DOS: the name is its own 8.3 name
      for (const auto& d : dosNames)
        if (d.first == record) item.shortName = d.second;
      // Reads the file's own records, so listing a folder costs record reads for each child; one
      // that cannot be read ends the listing with its error.
      r = Describe(record, fn, item);
      if (r != 0) return r;
      entries.push_back(std::move(item));
    }
    return 0;
  }

  int OpenStream(const TreeEntry& file, std::u16string_view stream,
                 std::unique_ptr<clTreeStreamReader>& reader) override {
    NtfsFileRecords records;
    int r = reader_->ReadFileRecords(file.fileId, records);
    if (r != 0) return r;
    // A stream with many runs can be spread over several attributes in several records. The first
    // piece carries the flags and compression unit used below, and MergedRuns joins the run lists
    // of them all.
    std::vector<AttrLocation> found = FindAttributes(records, ntfs::kAttrData, stream);
    if (found.empty()) return kAbsent;
    const uint8_t* a = records.Record(found[0].record) + found[0].offset;
    if (!AttrNonResident(a)) {
      uint32_t length = 0;
      const uint8_t* v = AttrValue(a, length);
      reader = std::make_unique<clMemoryStreamReader>(std::vector<uint8_t>(v, v + length));
      return 0;
    }
    ClusterList list;
    if (MergedRuns(records, found, list, reader_->Boot().clusters) != RunsError::kNone) return kDamaged;
    const uint32_t bpc = reader_->Boot().bytesPerCluster;
    const uint64_t size = list.byteSize;
    // The size must be covered by the runs, counting holes.
    if (size > list.ClusterCount() * bpc) return kDamaged;
    if (Get16(a + ntfs::kAtFlags) & ntfs::kAtFlagCompressed) {
      // The unit is stored as a power of two: 4 means 16 clusters, 64 KiB with 4 KiB clusters. The
      // limit of 8 bounds the two unit buffers at 256 clusters each.
      const uint8_t shift = a[ntfs::kAtCompressionUnit];
      if (shift == 0 || shift > 8) return kDamaged;
      reader = std::make_unique<clCompressedStreamReader>(view_, std::move(list), size, bpc, 1u << shift);
      return 0;
    }
    reader = std::make_unique<clRunStreamReader>(view_, std::move(list), size, bpc, 0, 0);
    return 0;
  }

 private:
  // Fills the facts of one record into item.
  int Describe(uint64_t record, const FileNameInfo& fn, TreeEntry& item) {
    NtfsFileRecords records;
    int r = reader_->ReadFileRecords(record, records);
    if (r != 0) return r;
    const uint8_t* base = records.Record(0);
    item.links = Get16(base + ntfs::kFrLinkCount);
    // A first value from the folder's index entry, replaced below when standard information is
    // present, because NTFS does not keep the index copy up to date at all times. The mask drops
    // the flags above the 16 ordinary attribute bits.
    item.attributes = fn.flags & 0xFFFF;
    std::vector<AttrLocation> si = FindAttributes(records, ntfs::kAttrStandardInformation, u"");
    if (!si.empty()) {
      uint32_t length = 0;
      const uint8_t* a = records.Record(si[0].record) + si[0].offset;
      const uint8_t* v = AttrNonResident(a) ? nullptr : AttrValue(a, length);
      // The fields used end at byte 36: the modification time at 8 to 15 and the attributes at 32
      // to 35.
      if (v && length >= 36) {
        item.modified = NtfsTime(Get64(v + 8));
        item.attributes = Get32(v + 32) & 0xFFFF;
      }
    }
    const bool directory = (Get16(base + ntfs::kFrFlags) & ntfs::kFrFlagDirectory) != 0;
    // The record header decides whether this is a directory, so the bit is cleared and set again
    // from there.
    item.attributes &= ~kAttrDirectory;
    if (directory) item.attributes |= kAttrDirectory;
    // A junction or directory link keeps its directory attribute but does not count as a folder,
    // so a walk does not follow it to its target.
    item.folder = directory && !(item.attributes & kAttrReparsePoint);
    std::vector<uint32_t> offsets;
    uint32_t names = 0;
    for (size_t i = 0; i < records.Count(); ++i) {
      if (!ListAttributes(records.Record(i), records.recordSize, offsets)) return kDamaged;
      for (uint32_t off : offsets) {
        const uint8_t* a = records.Record(i) + off;
        if (AttrType(a) == ntfs::kAttrFileName && !AttrNonResident(a)) {
          uint32_t length = 0;
          const uint8_t* v = AttrValue(a, length);
          // DOS names are not counted, whereas the header's link count includes them: a file with
          // one long name and a separate 8.3 name has links 2 and names 1.
          if (v && length > ntfs::kFnNamespace && v[ntfs::kFnNamespace] != ntfs::kNamespaceDos) ++names;
          continue;
        }
        if (AttrType(a) != ntfs::kAttrData) continue;
        const bool resident = !AttrNonResident(a);
        // Later pieces of a split stream carry no sizes of their own, and counting them would list
        // the stream twice.
        if (!resident && AttrStartVcn(a) != 0) continue;
        const uint64_t size = resident ? Get32(a + ntfs::kAtValueLength) : Get64(a + ntfs::kAtDataSize);
        std::u16string name = AttrName(a);
        if (name.empty())
          item.size = size;
        else
          item.streams.push_back({std::move(name), size});
      }
    }
    item.names = names;
    // Needs item.size from the loop above. Only holes of the unnamed stream are recorded, and a
    // resident stream has none.
    if (!directory) {
      std::vector<AttrLocation> data = FindAttributes(records, ntfs::kAttrData, u"");
      if (!data.empty() && AttrNonResident(records.Record(data[0].record) + data[0].offset)) {
        ClusterList list;
        if (MergedRuns(records, data, list, reader_->Boot().clusters) != RunsError::kNone) return kDamaged;
        const uint64_t bpc = reader_->Boot().bytesPerCluster;
        uint64_t at = 0;
        for (const ClusterRun& run : list.Runs()) {
          if (run.first == kSparseCluster && at < item.size) {
            // Holes are cut at the data size and neighbours joined, so the result does not depend
            // on how the runs are divided. With 4 KiB clusters, size 10000 and one data cluster
            // followed by two one-cluster holes, (4096, 4096) grows by 1808 to (4096, 5904).
            const uint64_t len = std::min(run.length * bpc, item.size - at);
            if (!item.sparse.empty() && item.sparse.back().first + item.sparse.back().second == at)
              item.sparse.back().second += len;
            else
              item.sparse.emplace_back(at, len);
          }
          at += run.length * bpc;
        }
      }
    }
    r = SmallValue(records, ntfs::kAttrReparsePoint, item.reparse);
    if (r != 0) return r;
    return SmallValue(records, ntfs::kAttrObjectId, item.objectId);
  }

  // The value of a small unnamed attribute (empty when the file has none).
  int SmallValue(const NtfsFileRecords& records, uint32_t type, std::vector<uint8_t>& value) {
    // A missing attribute is a success with an empty value, not kAbsent.
    value.clear();
    std::vector<AttrLocation> found = FindAttributes(records, type, u"");
    if (found.empty()) return 0;
    const uint8_t* a = records.Record(found[0].record) + found[0].offset;
    if (!AttrNonResident(a)) {
      uint32_t length = 0;
      const uint8_t* v = AttrValue(a, length);
      value.assign(v, v + length);
      return 0;
    }
    ClusterList list;
    // The size comes from the disk, so it is limited before the buffer is sized by it.
    if (MergedRuns(records, found, list, reader_->Boot().clusters) != RunsError::kNone ||
        list.byteSize > kMaxSmallAttribute)
      return kDamaged;
    const uint64_t size = list.byteSize;
    clRunStreamReader stream(view_, std::move(list), size, reader_->Boot().bytesPerCluster, 0, 0);
    value.resize(size);
    uint64_t got = 0;
    int r = stream.Read(value.data(), size, got);
    // Fewer bytes than the attribute declares counts as damage, so a partly filled value is not
    // reported as a success.
    if (r == 0 && got != size) r = kDamaged;
    return r;
  }

  clCustomDriveObject& view_;
  std::unique_ptr<clNtfsVolumeReader> reader_;
};

}  // namespace

// Returns a tree that is ready for use, or null with `error` set; a file system kind other than
// FAT12, FAT16, FAT32 or NTFS gives -1. The tree and its stream readers keep a reference to
// `view`, which must outlive them.
std::unique_ptr<clVolumeTree> OpenVolumeTree(clCustomDriveObject& view, FsKind kind, int& error) {
  error = 0;
  if (kind == kFsFat12 || kind == kFsFat16 || kind == kFsFat32) {
    auto tree = std::make_unique<clFatTree>(view);
    error = tree->Open();
    if (error != 0) return nullptr;
    return tree;
  }
  if (kind == kFsNtfs) {
    auto tree = std::make_unique<clNtfsTree>(view);
    error = tree->Open();
    if (error != 0) return nullptr;
    return tree;
  }
  error = -1;
  return nullptr;
}

// Follows the path one part at a time, listing each folder on the way. A path without parts, such
// as "C:\", returns 0 with isRoot true and `entry` untouched, so callers must look at isRoot
// before using `entry`. After a failure, `entry` may hold the last folder or file that was
// reached.
int FindTreeEntry(clVolumeTree& tree, std::u16string_view path, TreeEntry& entry, bool& isRoot) {
  isRoot = true;
  if (path.size() >= 2 && path[1] == u':') path.remove_prefix(2);
  std::vector<TreeEntry> items;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find(u'\\', at);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view part = path.substr(at, end - at);
    at = end + 1;
    // Leading, doubled and trailing backslashes give empty parts, so "\a\\b\" is looked up as "a",
    // then "b".
    if (part.empty()) continue;
    // `entry` is read only after a first part was found; until then it holds whatever the caller
    // passed in.
    if (!isRoot && !entry.folder) return kAbsent;
    int r = tree.List(isRoot ? nullptr : &entry, items);
    if (r != 0) return r;
    bool found = false;
    for (TreeEntry& item : items) {
      // Either name matches, without regard to case, and the first hit in folder order wins.
      if (EqualsNoCase(item.name, part) || (!item.shortName.empty() && EqualsNoCase(item.shortName, part))) {
        entry = std::move(item);
        found = true;
        break;
      }
    }
    if (!found) return kAbsent;
    isRoot = false;
  }
  return 0;
}

}  // namespace korv
