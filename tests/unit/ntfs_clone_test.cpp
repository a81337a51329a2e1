// SPDX-License-Identifier: GPL-3.0-or-later
// The NTFS strategy and the reader on volumes built in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devices/clfundrive.h"
#include "engine/clclonesourcedisk.h"
#include "engine/cldiskcloneprocess.h"
#include "engine/cldrivecloneprocess.h"
#include "engine/heldwrites.h"
#include "engine/ntfs/clntfsdrivefoldersclone.h"
#include "engine/ntfs/ntfsformat.h"
#include "engine/ntfs/ntfslogfile.h"
#include "engine/ntfs/ntfsrecord.h"
#include "engine/ntfs/ntfsruns.h"
#include "engine/ntfs/ntfsvolumereader.h"
#include "engine/ntfs/windowshive.h"
#include "platform/bitmap.h"
#include "platform/endian.h"
#include "platform/utf16.h"
#include "tests/support/logcapture.h"
#include "tests/support/memdisk.h"
#include "tests/unit/ntfs_testlog.h"
#include "tests/unit/ntfs_testvolume.h"

namespace korv {
namespace {

using namespace ntfs;
using test::LogCapture;
using test::MemDisk;
using test::MemDiskView;
using test::NtfsTestVolume;

// The two starts differ so that a partition offset copied unchanged shows up as wrong on the
// target. In bytes they are 64 * 512 = 32768 and 200 * 512 = 102400; the boot configuration test
// searches for the first as literal text, so changing kSourceStart means changing that text too.
constexpr uint64_t kSourceStart = 64;
constexpr uint64_t kTargetStart = 200;

// The bytes depend on n and seed alone, so a test calls this again with the same arguments to get
// the expected content instead of keeping a copy. A shorter pattern is a prefix of a longer one
// with the same seed. Bits 16 to 23 are taken because the low bits of such a generator repeat
// after a short period.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// One partition copy: the source volume at kSourceStart of its disk, the target partition at
// kTargetStart of another, run by the disk process that owns the partition process.
class NtfsCloneTest : public ::testing::Test {
 protected:
  // Must run before Clone or SourceReader, which both use source_ and sourceSectors_. The
  // signature set here is the one that the boot configuration test writes into its BCD entry to
  // mark it as belonging to this disk.
  void SetUpSource(NtfsTestVolume& volume, uint64_t sectors) {
    sourceSectors_ = sectors;
    source_ = std::make_unique<MemDisk>(kSourceStart + sectors + 8);
    source_->diskSignature = 0xA1B2C3D4;
    volume.Write(*source_, kSourceStart);
  }

  // Builds a new target disk and a new process tree on each call and keeps the source, so one test
  // can clone repeatedly and compare the runs. failWriteLbas_ and writeTotal_ are read here and
  // have to be set beforehand. The result is the strategy's own code, or -100 when
  // CreateDriveClone returns no strategy.
  int Clone(uint64_t targetSectors, std::vector<std::u16string> leaveOut = {}) {
    targetSectors_ = targetSectors;
    target_ = std::make_unique<WatchedDisk>(kTargetStart + targetSectors + 8);
    target_->failWriteLbas = failWriteLbas_;
    disk_ = std::make_unique<clDiskCloneProcess>();
    disk_->source = std::make_unique<clCloneSourceDisk>(source_.get());
    volume_ = std::make_unique<clFunDrive>(source_.get(), kSourceStart * 512, sourceSectors_ * 512);
    root_ = std::make_unique<clStep>();
    SetRunRootStep(root_.get());
    auto p = std::make_unique<clDriveCloneProcess>();
    p->owner = disk_.get();
    p->step = std::make_unique<clStep>(root_.get());
    p->step->writeTotal = writeTotal_;
    // The watched disk compares its received bytes with this step's counter. The step belongs to
    // the partition process, which disk_ owns until the next Clone.
    target_->step = p->step.get();
    p->source = std::make_unique<clCloneSourceDrive>();
    p->source->canRead = true;
    p->source->disk = disk_->source.get();
    p->source->volume = volume_.get();
    p->source->geometry.totalSectors = sourceSectors_;
    p->source->partitionStart = kSourceStart;
    p->target = std::make_unique<clDiskDriveObject>(target_.get());
    p->target->canRead = p->target->canWrite = true;
    p->target->partitionStart = kTargetStart;
    p->target->geometry.totalSectors = targetSectors;
    p->leaveOutList = std::move(leaveOut);
    // The raw pointer is taken before ownership moves into the list; moving a unique_ptr leaves
    // the object where it is, so process_ stays valid until disk_ is replaced.
    process_ = p.get();
    disk_->processes.push_back(std::move(p));
    strategy_ = CreateDriveClone(process_);
    if (!strategy_) return -100;
    int r = strategy_->Clone();
    // Clears the global root step once the copy has returned, as root_ is replaced by the next
    // Clone and ends with the fixture.
    SetRunRootStep(nullptr);
    return r;
  }

  // The view is stored in the fixture so that it outlives the returned reader, which is opened on
  // it. A failed open is recorded without stopping the test, and the pointer may then be null, so
  // a caller that goes on has to check it. A reader of the target must not be used after the next
  // Clone, which replaces target_.
  std::unique_ptr<clNtfsVolumeReader> Reader(MemDisk& disk, uint64_t start, uint64_t sectors) {
    views_.push_back(std::make_unique<MemDiskView>(disk, start, sectors));
    int error = 0;
    auto reader = clNtfsVolumeReader::Open(*views_.back(), error);
    EXPECT_EQ(error, 0);
    return reader;
  }
  std::unique_ptr<clNtfsVolumeReader> TargetReader() { return Reader(*target_, kTargetStart, targetSectors_); }
  std::unique_ptr<clNtfsVolumeReader> SourceReader() { return Reader(*source_, kSourceStart, sourceSectors_); }

  bool WroteOnlyInsideThePartition() const { return target_->WritesInside({{kTargetStart, targetSectors_}}); }

  // The runs of an attribute of a target record.
  static ClusterList Runs(clNtfsVolumeReader& reader, uint64_t record, uint32_t type, std::u16string_view name) {
    // An unreadable record and a missing attribute both give an empty list. Callers therefore
    // check the number of runs before relying on a particular one.
    NtfsFileRecords records;
    ClusterList list;
    if (reader.ReadFileRecords(record, records) != 0) return list;
    std::vector<AttrLocation> at = FindAttributes(records, type, name);
    if (at.empty()) return list;
    MergedRuns(records, at, list, 0);
    return list;
  }

  // A target disk that checks, at every write, that progress never counted more written bytes
  // than the disk received before it.
  struct WatchedDisk : MemDisk {
    using MemDisk::MemDisk;
    uint32_t WriteBytes(const void* buffer, uint64_t byteOffset, uint32_t length, int& error) override {
      // The check precedes the base call, so bytesWritten covers earlier writes only. Had progress
      // counted 4096 bytes that were still waiting in memory, the next write would find writeDone
      // ahead and set the flag, which stays set. Nothing checks after the last write, so a test
      // has to compare the final writeDone itself.
      if (step && step->writeDone > bytesWritten) countedAhead = true;
      return MemDisk::WriteBytes(buffer, byteOffset, length, error);
    }
    const clStep* step = nullptr;
    bool countedAhead = false;
  };

  std::unique_ptr<MemDisk> source_;
  std::unique_ptr<WatchedDisk> target_;
  std::set<uint64_t> failWriteLbas_;  // handed to the next target
  uint64_t writeTotal_ = 0;           // the partition step's write total (0: progress not counted)
  uint64_t sourceSectors_ = 0, targetSectors_ = 0;
  std::unique_ptr<clDiskCloneProcess> disk_;
  std::unique_ptr<clFunDrive> volume_;
  std::unique_ptr<clStep> root_;
  // Not owned: disk_->processes holds the object. Tests read its step and its held writes after
  // Clone returns.
  clDriveCloneProcess* process_ = nullptr;
  // Declared after disk_, so it is destroyed first, while the process that it was created with
  // still exists.
  std::unique_ptr<clCustomDriveClone> strategy_;
  // Declared last, so at the end of the test the views go before the disks they were built on.
  std::vector<std::unique_ptr<MemDiskView>> views_;
};

// The allocation of an NTFS volume read from its raw bytes, without the engine's reader: the
// boot sector's fields, the MFT records with their update sequences applied, the mapping pairs of
// every non-resident attribute, the cluster bitmap ($Bitmap) and the MFT's record bitmap.
struct RawNtfsAllocation {
  std::string problem;                 // empty when the volume could be walked
  uint64_t clusters = 0;               // clusters of the volume
  std::vector<bool> usedByRecords;     // clusters that some in-use record's runs name
  std::vector<bool> clusterBitmap;     // $Bitmap, one bit per cluster (clusters bits)
  std::vector<bool> recordInUse;       // in-use flag of every MFT record
  std::vector<bool> recordBitmap;      // the $MFT's $BITMAP attribute, every bit it holds
  uint64_t crossLinked = 0;            // clusters named by more than one run
};

// Works from the boot sector to record 0, from there to the whole MFT in memory, then over the
// records. On a failure it returns at once with problem set and the vectors only partly filled, so
// callers must look at problem before they index into them. It shares no parsing code with the
// engine, so an error in the engine's reader cannot hide the same error in its writer.
RawNtfsAllocation ReadRawAllocation(const uint8_t* vol, uint64_t volBytes) {
  RawNtfsAllocation a;
  auto le = [](const uint8_t* p, int n) {
    // Reads n bytes, lowest first, by shifting in from the last one: 00 02 gives 0x0200 = 512.
    // With n = 0 the result is 0, which the mapping pairs rely on for an empty field.
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
  };
  const uint32_t bps = static_cast<uint32_t>(le(vol + 11, 2));
  uint32_t spc = vol[13];
  // Values above 0x80 are a negative power of two stored in one byte: 0xF4 is 244, so the cluster
  // has 1 << (256 - 244) = 4096 sectors. 0x80 itself is a plain count of 128 sectors, which makes
  // 64 KiB clusters with 512-byte sectors.
  if (spc > 0x80) spc = 1u << (256 - spc);
  const uint64_t bpc = uint64_t{bps} * spc;
  const uint64_t totalSectors = le(vol + 40, 8);
  const uint64_t mftLcn = le(vol + 48, 8);
  const int8_t perRecord = static_cast<int8_t>(vol[64]);
  // A negative value is a power of two in bytes, a positive one a count of clusters: -10 gives 1
  // << 10 = 1024 bytes. This is how a record can be smaller than a cluster.
  const uint64_t recordSize = perRecord < 0 ? 1ull << -perRecord : perRecord * bpc;
  // Has to come before the division by spc below, since a blank sector would give zero there.
  if (bps == 0 || spc == 0 || recordSize < 512 || std::memcmp(vol + 3, "NTFS    ", 8) != 0) {
    a.problem = "no NTFS boot sector";
    return a;
  }
  a.clusters = totalSectors / spc;
  // A record with its update sequence applied; empty when the sequence does not match.
  auto fixed = [&](const uint8_t* rec) {
    std::vector<uint8_t> r(rec, rec + recordSize);
    // usa is the offset of the update sequence array and count its number of entries: one for the
    // sequence number and one for each 512-byte piece. A 1024-byte record needs count = 3, as (3 -
    // 1) * 512 = 1024; another count is refused before the loop uses it for indexing.
    const uint32_t usa = static_cast<uint32_t>(le(r.data() + 4, 2)), count = static_cast<uint32_t>(le(r.data() + 6, 2));
    if (std::memcmp(r.data(), "FILE", 4) != 0 || count == 0 || (count - 1) * 512ull != recordSize) return std::vector<uint8_t>{};
    for (uint32_t i = 1; i < count; ++i) {
      // The last two bytes of each piece must equal the sequence number in entry 0 and are then
      // replaced with the original bytes from entry i. For a 1024-byte record these are bytes 510
      // and 1022. A piece that was not written together with the others fails the comparison.
      uint8_t* end = r.data() + i * 512 - 2;
      if (end[0] != r[usa] || end[1] != r[usa + 1]) return std::vector<uint8_t>{};
      end[0] = r[usa + 2 * i];
      end[1] = r[usa + 2 * i + 1];
    }
    return r;
  };
  // (lcn or -1 for a hole, length) of an attribute's mapping pairs.
  auto pairs = [&](const uint8_t* attr) {
    std::vector<std::pair<int64_t, uint64_t>> out;
    const uint8_t* p = attr + le(attr + 32, 2);
    const uint8_t* end = attr + le(attr + 4, 4);
    // Offsets are stored relative to the start of the previous allocated run, so lcn carries over
    // from run to run. A hole has no offset and leaves it unchanged.
    int64_t lcn = 0;
    while (p < end && *p != 0) {
      // The low half of the header byte gives the size of the length field, the high half that of
      // the offset field. The bytes 21 18 34 56 mean one length byte, 0x18 = 24 clusters, and two
      // offset bytes, 0x5634 = 22068 clusters onward.
      const int ls = *p & 15, os = *p >> 4;
      const uint64_t length = le(p + 1, ls);
      if (os == 0) {
        out.emplace_back(-1, length);
      } else {
        int64_t delta = static_cast<int64_t>(le(p + 1 + ls, os));
        // The offset is signed, so a run may lie before the previous one. Its last byte is at p[ls
        // + os], behind the header and the length field. A single byte 0xF0 reads as 240 and
        // becomes 240 - 256 = -16.
        if (p[ls + os] & 0x80) delta -= int64_t{1} << (8 * os);  // sign of the last byte
        lcn += delta;
        out.emplace_back(lcn, length);
      }
      p += 1 + ls + os;
    }
    return out;
  };
  // The attributes of a record: (type, name length, pointer to the attribute header).
  auto attributes = [&](const std::vector<uint8_t>& r) {
    // The result points into r, so r must stay alive and unchanged while the pointers are in use.
    std::vector<const uint8_t*> out;
    for (uint64_t off = le(r.data() + 20, 2); off + 8 <= r.size();) {
      const uint8_t* at = r.data() + off;
      if (le(at, 4) == 0xFFFFFFFFu) break;
      const uint64_t length = le(at + 4, 4);
      // A length of zero would keep the loop on the same attribute for ever, and one that reaches
      // past the record would let callers read outside it. The walk ends there and keeps what it
      // has found.
      if (length < 16 || off + length > r.size()) break;
      out.push_back(at);
      off += length;
    }
    return out;
  };
  // The value of an unnamed attribute of a record: resident bytes or its clusters read back.
  auto value = [&](const std::vector<uint8_t>& r, uint32_t type, std::vector<uint8_t>& out) {
    for (const uint8_t* at : attributes(r)) {
      // Byte 9 is the name length. Skipping named attributes keeps a stream such as "extra" from
      // being taken for the file's main data.
      if (le(at, 4) != type || at[9] != 0) continue;
      // Byte 8 is the non-resident flag. When it is zero the value lies in the record itself, at
      // the offset held in bytes 20 and 21.
      if (at[8] == 0) {
        const uint8_t* v = at + le(at + 20, 2);
        out.assign(v, v + le(at + 16, 4));
        return true;
      }
      out.clear();
      for (auto [lcn, length] : pairs(at))
        for (uint64_t c = 0; c < length; ++c) {
          if (lcn < 0) {
            out.insert(out.end(), bpc, 0);
          } else {
            // The runs come from the volume under test and may be wrong, so the end of each
            // cluster is compared with the size of the buffer before it is read.
            if ((lcn + c + 1) * bpc > volBytes) return false;
            out.insert(out.end(), vol + (lcn + c) * bpc, vol + (lcn + c + 1) * bpc);
          }
        }
      // Runs cover whole clusters, so what was collected is cut to the data size: 3000 bytes in
      // one 4096-byte cluster come back as 3000. The minimum keeps the call from growing the
      // buffer when the runs are shorter than the stated size.
      out.resize(std::min<uint64_t>(out.size(), le(at + 48, 8)));
      return true;
    }
    return false;
  };
  if ((mftLcn + 1) * bpc > volBytes) {
    a.problem = "MFT outside the volume";
    return a;
  }
  std::vector<uint8_t> mftRecord = fixed(vol + mftLcn * bpc);
  std::vector<uint8_t> mft, bitmap;
  // Record 0 describes the MFT itself: its data holds all the records and its bitmap attribute
  // tells which are taken. Without both there is nothing to compare.
  if (mftRecord.empty() || !value(mftRecord, 0x80, mft) || !value(mftRecord, 0xB0, bitmap)) {
    a.problem = "the $MFT record cannot be read";
    return a;
  }
  a.usedByRecords.assign(a.clusters, false);
  const uint64_t records = mft.size() / recordSize;
  // Bits are numbered from the lowest bit of each byte, so record 10 is bit 2 of byte 1.
  for (uint64_t i = 0; i < bitmap.size() * 8; ++i) a.recordBitmap.push_back(bitmap[i / 8] >> (i % 8) & 1);
  std::vector<uint8_t> clusterBitmapBytes;
  for (uint64_t i = 0; i < records; ++i) {
    const uint8_t* raw = mft.data() + i * recordSize;
    // A record counts as used only with its signature and bit 0 of its flags. The result is stored
    // before free records are skipped, so the index in recordInUse remains the record number. Runs
    // left behind in a free record claim no clusters.
    const bool inUse = std::memcmp(raw, "FILE", 4) == 0 && (le(raw + 22, 2) & 1);
    a.recordInUse.push_back(inUse);
    if (!inUse) continue;
    std::vector<uint8_t> r = fixed(raw);
    // An in-use record that cannot be decoded ends the walk, since its clusters would be unknown
    // and the comparison with $Bitmap would blame the wrong thing.
    if (r.empty()) {
      a.problem = "record " + std::to_string(i) + " fails its update sequence";
      return a;
    }
    for (const uint8_t* at : attributes(r)) {
      if (at[8] == 0) continue;
      for (auto [lcn, length] : pairs(at)) {
        if (lcn < 0) continue;
        for (uint64_t c = lcn; c < static_cast<uint64_t>(lcn) + length; ++c) {
          // Checked before the vector is indexed, which has one element per cluster of the volume.
          if (c >= a.clusters) {
            a.problem = "record " + std::to_string(i) + " names cluster " + std::to_string(c) + " past the end";
            return a;
          }
          // Counts each further claim on a cluster that already has one, so a cluster named by
          // three runs adds 2.
          if (a.usedByRecords[c]) ++a.crossLinked;
          a.usedByRecords[c] = true;
        }
      }
    }
    // Record 6 is $Bitmap. Its data is read through its own runs, in the same pass in which these
    // runs are counted as used.
    if (i == 6 && !value(r, 0x80, clusterBitmapBytes)) {
      a.problem = "the $Bitmap data cannot be read";
      return a;
    }
  }
  if (clusterBitmapBytes.size() * 8 < a.clusters) {
    a.problem = "$Bitmap is shorter than the volume";
    return a;
  }
  // $Bitmap may hold more bits than the volume has clusters, because its size is rounded up. Only
  // the bits of real clusters are taken over.
  for (uint64_t c = 0; c < a.clusters; ++c) a.clusterBitmap.push_back(clusterBitmapBytes[c / 8] >> (c % 8) & 1);
  return a;
}

// Every cluster of every in-use record's runs, and nothing else, is set in $Bitmap; no cluster
// belongs to two runs; the MFT's bitmap marks exactly the records in use.
void ExpectAllocationMatchesRecords(const uint8_t* vol, uint64_t volBytes) {
  RawNtfsAllocation a = ReadRawAllocation(vol, volBytes);
  // A failed ASSERT returns from this function only and the calling test goes on. It also keeps
  // the loops below from indexing vectors that were left short.
  ASSERT_EQ(a.problem, "");
  EXPECT_EQ(a.crossLinked, 0u);
  uint64_t setButFree = 0, usedButClear = 0, firstWrong = ~0ull;
  for (uint64_t c = 0; c < a.clusters; ++c) {
    if (a.clusterBitmap[c] == a.usedByRecords[c]) continue;
    // Tells the two kinds of error apart: a marked cluster that no record uses is lost space,
    // while a used cluster left clear could be handed out again and overwritten.
    ++(a.clusterBitmap[c] ? setButFree : usedButClear);
    firstWrong = std::min(firstWrong, c);
  }
  EXPECT_EQ(setButFree, 0u) << "clusters marked in $Bitmap that no record uses; first " << firstWrong;
  EXPECT_EQ(usedButClear, 0u) << "clusters in use that $Bitmap leaves free; first " << firstWrong;
  ASSERT_GE(a.recordBitmap.size(), a.recordInUse.size());
  for (uint64_t i = 0; i < a.recordBitmap.size(); ++i) {
    // The bitmap may have more bits than the MFT has records. Those beyond the last record must be
    // clear, so they are compared with false.
    const bool inUse = i < a.recordInUse.size() && a.recordInUse[i];
    EXPECT_EQ(a.recordBitmap[i], inUse) << "MFT bitmap bit of record " << i;
  }
}

// Every file of a tree, path -> content of its unnamed stream (folders end with "\").
void Walk(clNtfsVolumeReader& r, const std::u16string& folder, std::map<std::u16string, std::vector<uint8_t>>& out) {
  std::vector<VolumeDirItem> items;
  // A failure ends this level of the recursion only, so the map may be incomplete while the
  // callers carry on. The failure is recorded all the same.
  ASSERT_EQ(r.ListFolder(folder, items), 0) << Utf16ToUtf8(folder);
  for (const VolumeDirItem& it : items) {
    // The root already ends with a separator, so none is added there: "\" gives "\Docs", and
    // "\Docs" gives "\Docs\fragmented.bin".
    std::u16string path = folder + (folder == u"\\" ? u"" : u"\\") + it.name;
    if (it.IsFolder()) {
      // Folders get their own key, so that an empty folder missing from the copy makes the maps
      // differ.
      out[path + u"\\"] = {};
      Walk(r, path, out);
      continue;
    }
    uint64_t record = 0;
    // The file is looked up again by path instead of being taken from the listing, so the index
    // search is exercised along with the enumeration.
    ASSERT_EQ(r.FindPath(path, record), 0);
    std::vector<uint8_t> data;
    ASSERT_EQ(r.ReadFileData(record, u"", data), 0) << Utf16ToUtf8(path);
    EXPECT_EQ(data.size(), it.size);
    out[path] = std::move(data);
  }
}

TEST_F(NtfsCloneTest, CopiesTheTreeAndLaysTheDataOutAnew) {
  NtfsTestVolume v(16384);  // 8 MiB
  const uint32_t docs = v.Folder(NtfsTestVolume::kRoot, u"Docs");
  const uint32_t many = v.Folder(NtfsTestVolume::kRoot, u"Many");
  // An index with an empty root has to be followed into its index records; a copy that looked at
  // the root alone would find no files in Docs.
  v.ForceLargeIndex(docs);  // a source root that holds only an end entry
  v.File(NtfsTestVolume::kRoot, u"small.txt", {'h', 'i'});
  const uint32_t frag = v.File(docs, u"fragmented.bin", Pattern(200000, 1), 7);
  v.Stream(frag, u"extra", Pattern(3000, 2));
  v.Link(frag, NtfsTestVolume::kRoot, u"link-to-fragmented.bin");
  const uint32_t sparse =
      v.SparseFile(docs, u"sparse.img", 64 * 4096, {{3, Pattern(4096, 3)}, {40, Pattern(4096, 4)}, {41, Pattern(100, 5)}});
  for (int i = 0; i < 1500; ++i) {
    std::string name = "entry number " + std::to_string(i) + ".dat";
    v.File(many, std::u16string(name.begin(), name.end()), Pattern(i % 3 == 0 ? 700 : 20, 100 + i));
  }
  // The source is marked dirty so that the check for clear volume flags on the target proves
  // something.
  v.SetDirty(true);
  SetUpSource(v, 16384);
  auto sourceReader = SourceReader();
  std::map<std::u16string, std::vector<uint8_t>> expected;
  Walk(*sourceReader, u"\\", expected);
  // 1500 files in Many and six other paths: the folders Docs and Many, small.txt, fragmented.bin,
  // its hard link in the root, and sparse.img. The count guards against comparing two trees that
  // were both read incompletely.
  ASSERT_EQ(expected.size(), 1500u + 6u);

  LogCapture log;
  // A target of the same size, a smaller one and a larger one. The smaller one rules out a copy
  // that keeps the source's cluster numbers, and each size needs its own bitmap, $BadClus and boot
  // sector.
  for (uint64_t targetSectors : {16384ull, 12000ull, 40000ull}) {
    ASSERT_EQ(Clone(targetSectors), 0) << log.Dump();
    EXPECT_TRUE(log.Errors().empty()) << log.Dump();
    EXPECT_TRUE(WroteOnlyInsideThePartition());
    auto t = TargetReader();
    ASSERT_TRUE(t);
    std::map<std::u16string, std::vector<uint8_t>> copied;
    Walk(*t, u"\\", copied);
    EXPECT_TRUE(copied == expected);

    // Record numbers are kept; the hard link is one record; the named stream came along.
    uint64_t a = 0, b = 0;
    ASSERT_EQ(t->FindPath(u"\\Docs\\fragmented.bin", a), 0);
    ASSERT_EQ(t->FindPath(u"\\link-to-fragmented.bin", b), 0);
    EXPECT_EQ(a, frag);
    EXPECT_EQ(b, frag);
    std::vector<uint8_t> stream;
    ASSERT_EQ(t->ReadFileData(frag, u"extra", stream), 0);
    EXPECT_EQ(stream, Pattern(3000, 2));

    // $Boot at cluster 0, $Bitmap right after it; every file's data in one run.
    ClusterList boot = Runs(*t, kRecordBoot, kAttrData, u"");
    ASSERT_EQ(boot.Runs().size(), 1u);
    EXPECT_EQ(boot.Runs()[0].first, 0u);
    ClusterList bitmap = Runs(*t, kRecordBitmap, kAttrData, u"");
    ASSERT_EQ(bitmap.Runs().size(), 1u);
    // Checks the position relative to $Boot instead of a fixed number, so it holds for whatever
    // length $Boot has.
    EXPECT_EQ(bitmap.Runs()[0].first, boot.ClusterCount());
    ClusterList fragRuns = Runs(*t, frag, kAttrData, u"");
    EXPECT_EQ(fragRuns.Runs().size(), 1u);
    // The sparse file keeps its holes; its allocated clusters lie together.
    ClusterList sparseRuns = Runs(*t, sparse, kAttrData, u"");
    std::vector<ClusterRun> runs = sparseRuns.Runs();
    // Data was given for clusters 3, 40 and 41 of 64, so the runs are a hole of 3, 1 cluster, a
    // hole of 36, 2 clusters and a hole of 22. On the disk the run of 2 follows directly on the
    // run of 1, although 36 empty clusters lie between them in the file.
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(runs[0].first, kSparseCluster);
    EXPECT_EQ(runs[0].length, 3u);
    EXPECT_EQ(runs[1].length, 1u);
    EXPECT_EQ(runs[3].length, 2u);
    EXPECT_EQ(runs[3].first, runs[1].first + 1);
    EXPECT_EQ(runs[4].first, kSparseCluster);

    // Index records where the source had them.
    NtfsFileRecords manyRecords;
    ASSERT_EQ(t->ReadFileRecords(many, manyRecords), 0);
    EXPECT_FALSE(FindAttributes(manyRecords, kAttrIndexAllocation, u"$I30").empty());

    // The volume is clean, $BadClus is one hole over the volume, the label stayed.
    NtfsFileRecords volumeRecords;
    ASSERT_EQ(t->ReadFileRecords(kRecordVolume, volumeRecords), 0);
    std::vector<AttrLocation> info = FindAttributes(volumeRecords, kAttrVolumeInformation, u"");
    ASSERT_EQ(info.size(), 1u);
    uint32_t vl = 0;
    const uint8_t* value = AttrValue(volumeRecords.Record(0) + info[0].offset, vl);
    EXPECT_EQ(Get16(value + kViFlags), 0);
    std::u16string label;
    ASSERT_EQ(t->GetLabel(label), 0);
    EXPECT_EQ(label, u"KORV");
    // The partition's last sector holds the copy of the boot sector and is not part of the volume,
    // hence the minus one. With 8 sectors per cluster, 16384 sectors give 16383 / 8 = 2047
    // clusters, 12000 give 1499 and 40000 give 4999.
    const uint64_t clusters = (targetSectors - 1) / 8;
    ClusterList bad = Runs(*t, kRecordBadClus, kAttrData, u"$Bad");
    ASSERT_EQ(bad.Runs().size(), 1u);
    EXPECT_EQ(bad.Runs()[0].first, kSparseCluster);
    EXPECT_EQ(bad.ClusterCount(), clusters);

    // The boot sector at the partition's first and last sector, rewritten for the target.
    const uint8_t* first = target_->Sector(kTargetStart);
    const uint8_t* last = target_->Sector(kTargetStart + targetSectors - 1);
    EXPECT_EQ(std::memcmp(first, last, 512), 0);
    EXPECT_EQ(Get32(first + kBootHiddenSectors), kTargetStart);
    EXPECT_EQ(Get64(first + kBootTotalSectors), targetSectors - 1);
    ClusterList mft = Runs(*t, kRecordMft, kAttrData, u"");
    ASSERT_EQ(mft.Runs().size(), 1u);
    EXPECT_EQ(Get64(first + kBootMftCluster), mft.Runs()[0].first);
    ClusterList mirror = Runs(*t, kRecordMftMirror, kAttrData, u"");
    ASSERT_EQ(mirror.Runs().size(), 1u);
    EXPECT_EQ(Get64(first + kBootMftMirrorCluster), mirror.Runs()[0].first);
    // The mirror repeats the first four MFT records of 1024 bytes, which is 4096 bytes or one
    // cluster here. Cluster numbers times 8 are sectors from the partition's start.
    EXPECT_EQ(std::memcmp(target_->Sector(kTargetStart + mft.Runs()[0].first * 8),
                          target_->Sector(kTargetStart + mirror.Runs()[0].first * 8), 4096),
              0);

    // Space: the clusters in use are exactly those that the copied records name.
    uint64_t total = 0, free = 0;
    ASSERT_EQ(t->GetSpace(total, free), 0);
    EXPECT_EQ(total, clusters * 4096);
    ExpectAllocationMatchesRecords(target_->Sector(kTargetStart), targetSectors * 512);
    RawNtfsAllocation raw = ReadRawAllocation(target_->Sector(kTargetStart), targetSectors * 512);
    // Ties the reader's free space to the independent walk, so that a wrong $Bitmap and a wrong
    // count cannot cancel each other out.
    EXPECT_EQ(total - free, std::count(raw.usedByRecords.begin(), raw.usedByRecords.end(), true) * 4096ull);
  }
}

// Apart from the one path given to Clone, the entries expected to vanish are chosen by the engine
// itself: the page and hibernation files, the recycle bin, a user's Temp folder and one file in
// System Volume Information. HIBERFIL.SYS is in capitals to show that case does not matter, and
// tracking.log shows that its folder is not dropped as a whole.
TEST_F(NtfsCloneTest, LeftOutEntriesDisappearWithTheirRecords) {
  NtfsTestVolume v(8192);
  const uint32_t pagefile = v.File(NtfsTestVolume::kRoot, u"pagefile.sys", Pattern(50000, 1));
  const uint32_t hiber = v.File(NtfsTestVolume::kRoot, u"HIBERFIL.SYS", Pattern(40000, 2));
  const uint32_t bin = v.Folder(NtfsTestVolume::kRoot, u"$RECYCLE.BIN");
  v.File(bin, u"deleted.txt", Pattern(10, 3));
  const uint32_t users = v.Folder(NtfsTestVolume::kRoot, u"Users");
  const uint32_t appData = v.Folder(v.Folder(users, u"ann"), u"AppData");
  const uint32_t local = v.Folder(appData, u"Local");
  const uint32_t temp = v.Folder(local, u"Temp");
  const uint32_t tempFile = v.File(temp, u"t.tmp", Pattern(5000, 4));
  v.File(local, u"kept.txt", Pattern(30, 5));
  const uint32_t svi = v.Folder(NtfsTestVolume::kRoot, u"System Volume Information");
  const uint32_t store = v.File(svi, u"{aaaa}{3808876b-c176-4e48-b7ae-04046e6cc752}", Pattern(9000, 6));
  v.File(svi, u"tracking.log", Pattern(100, 7));
  // A long name whose DOS entry sorts first; the leave-out list names the long one.
  const uint32_t longName = v.File(NtfsTestVolume::kRoot, u"AB~ZZZZZZZZ.TXT", Pattern(700, 8));
  v.DosName(longName, u"AB~1.TXT");
  SetUpSource(v, 8192);
  LogCapture log;
  ASSERT_EQ(Clone(8192, {u"\\AB~ZZZZZZZZ.TXT"}), 0) << log.Dump();
  EXPECT_TRUE(log.Errors().empty()) << log.Dump();
  auto t = TargetReader();
  ASSERT_TRUE(t);
  std::map<std::u16string, std::vector<uint8_t>> copied;
  Walk(*t, u"\\", copied);
  std::vector<std::u16string> paths;
  for (auto& [path, data] : copied) paths.push_back(path);
  // The map returns paths in sorted order, so this list must be sorted too. A folder's key ends
  // with the separator and therefore comes right before its contents.
  const std::vector<std::u16string> expect = {
      u"\\System Volume Information\\",         u"\\System Volume Information\\tracking.log",
      u"\\Users\\",                             u"\\Users\\ann\\",
      u"\\Users\\ann\\AppData\\",               u"\\Users\\ann\\AppData\\Local\\",
      u"\\Users\\ann\\AppData\\Local\\kept.txt",
  };
  EXPECT_EQ(paths, expect);
  for (uint32_t record : {pagefile, hiber, bin, temp, tempFile, store, longName}) {
    NtfsFileRecords records;
    // 2 is the Win32 code for a file that is not found; here it means that the record is free. An
    // entry removed from its folder while its record stayed in use would fail this check.
    EXPECT_EQ(t->ReadFileRecords(record, records), 2) << record << " is not in use on the target";
  }
  // The left-out files' clusters and records are free again.
  ExpectAllocationMatchesRecords(target_->Sector(kTargetStart), 8192 * 512);
}

// The file has three names, and the one in Temp goes with its folder. The record must survive for
// the other two, with the link count lowered from 3 to 2 and the name attribute for Temp removed.
// A count left at 3 would not match the names that remain.
TEST_F(NtfsCloneTest, AHardLinkInALeftOutFolderLeavesTheRecordToo) {
  NtfsTestVolume v(8192);
  const uint32_t local = v.Folder(v.Folder(v.Folder(v.Folder(NtfsTestVolume::kRoot, u"Users"), u"bo"), u"AppData"),
                                  u"Local");
  const uint32_t temp = v.Folder(local, u"Temp");
  const uint32_t docs = v.Folder(NtfsTestVolume::kRoot, u"Docs");
  const uint32_t file = v.File(temp, u"first-in-temp.txt", Pattern(3000, 1));
  v.Link(file, NtfsTestVolume::kRoot, u"shared.txt");
  v.Link(file, docs, u"second.txt");
  SetUpSource(v, 8192);
  LogCapture log;
  ASSERT_EQ(Clone(8192), 0) << log.Dump();
  EXPECT_TRUE(log.Errors().empty()) << log.Dump();
  auto t = TargetReader();
  NtfsFileRecords records;
  ASSERT_EQ(t->ReadFileRecords(file, records), 0);
  EXPECT_EQ(Get16(records.Record(0) + kFrLinkCount), 2);
  std::vector<std::u16string> names;
  for (const AttrLocation& l : FindAttributes(records, kAttrFileName, u"")) {
    uint32_t vl = 0;
    FileNameInfo fn;
    const uint8_t* value = AttrValue(records.Record(l.record) + l.offset, vl);
    ASSERT_TRUE(ParseFileName(value, vl, fn));
    names.push_back(fn.name);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"shared.txt", u"second.txt"}));
  uint64_t a = 0, b = 0;
  ASSERT_EQ(t->FindPath(u"\\shared.txt", a), 0);
  ASSERT_EQ(t->FindPath(u"\\Docs\\second.txt", b), 0);
  EXPECT_EQ(a, file);
  EXPECT_EQ(b, file);
  EXPECT_EQ(t->FindPath(u"\\Users\\bo\\AppData\\Local\\Temp", a), 2);
  (void)temp;
}

// All three names have the same parent folder, so the parent reference alone cannot tell which
// name attribute to drop; the name itself has to be compared as well.
TEST_F(NtfsCloneTest, ALeftOutSecondNameInTheSameFolderIsDropped) {
  NtfsTestVolume v(8192);
  const uint32_t dir = v.Folder(NtfsTestVolume::kRoot, u"dir");
  const uint32_t file = v.File(dir, u"a.txt", Pattern(2000, 1));
  v.Link(file, dir, u"b.txt");
  v.Link(file, dir, u"c.txt");
  SetUpSource(v, 8192);
  LogCapture log;
  ASSERT_EQ(Clone(8192, {u"\\dir\\b.txt"}), 0) << log.Dump();
  EXPECT_TRUE(log.Errors().empty()) << log.Dump();
  auto t = TargetReader();
  std::vector<VolumeDirItem> items;
  ASSERT_EQ(t->ListFolder(u"\\dir", items), 0);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, u"a.txt");
  EXPECT_EQ(items[1].name, u"c.txt");
  NtfsFileRecords records;
  ASSERT_EQ(t->ReadFileRecords(file, records), 0);
  EXPECT_EQ(Get16(records.Record(0) + kFrLinkCount), 2);
  EXPECT_EQ(FindAttributes(records, kAttrFileName, u"").size(), 2u);
}

TEST_F(NtfsCloneTest, AFolderWhoseEntriesFitItsRootLosesItsIndexRecords) {
  NtfsTestVolume v(8192);
  const uint32_t folder = v.Folder(NtfsTestVolume::kRoot, u"Folder");
  std::vector<std::u16string> leaveOut;
  for (int i = 0; i < 60; ++i) {
    std::string name = "f" + std::to_string(100 + i);
    std::u16string wide(name.begin(), name.end());
    v.File(folder, wide, Pattern(10, i));
    // Leaves out 59 of the 60 files. The one kept is i = 17, whose name is "f" followed by 100 +
    // 17, so f117.
    if (i != 17) leaveOut.push_back(u"\\Folder\\" + wide);
  }
  SetUpSource(v, 8192);
  {
    auto s = SourceReader();
    NtfsFileRecords records;
    ASSERT_EQ(s->ReadFileRecords(folder, records), 0);
    // Checks the starting condition: had the source folder fitted into its root, the missing index
    // records on the target would prove nothing.
    ASSERT_FALSE(FindAttributes(records, kAttrIndexAllocation, u"$I30").empty()) << "the source has index records";
  }
  LogCapture log;
  ASSERT_EQ(Clone(8192, leaveOut), 0) << log.Dump();
  EXPECT_TRUE(log.Errors().empty()) << log.Dump();
  auto t = TargetReader();
  NtfsFileRecords records;
  ASSERT_EQ(t->ReadFileRecords(folder, records), 0);
  EXPECT_TRUE(FindAttributes(records, kAttrIndexAllocation, u"$I30").empty());
  // The index bitmap tells which index records are in use, so it has to go together with them.
  EXPECT_TRUE(FindAttributes(records, kAttrBitmap, u"$I30").empty());
  std::vector<VolumeDirItem> items;
  ASSERT_EQ(t->ListFolder(u"\\Folder", items), 0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, u"f117");
}

TEST_F(NtfsCloneTest, ObjectIdAndReparseIndexesKeepOnlyCopiedFiles) {
  NtfsTestVolume v(8192);
  const uint32_t keep = v.File(NtfsTestVolume::kRoot, u"keep.txt", Pattern(10, 1));
  // This name is left out without being passed to Clone. The file appears in both system indexes,
  // so each of them has one entry to lose and one to keep.
  const uint32_t drop = v.File(NtfsTestVolume::kRoot, u"hiberfil.sys", Pattern(10, 2));
  const uint32_t link = v.File(NtfsTestVolume::kRoot, u"link", Pattern(10, 3));
  v.ObjectIds({keep, drop});
  v.ReparsePoints({link, drop});
  SetUpSource(v, 8192);
  LogCapture log;
  ASSERT_EQ(Clone(8192), 0) << log.Dump();
  EXPECT_TRUE(log.Errors().empty()) << log.Dump();
  auto t = TargetReader();
  ASSERT_TRUE(t);
  uint64_t objId = 0, reparse = 0;
  ASSERT_EQ(t->FindPath(u"\\$Extend\\$ObjId", objId), 0);
  ASSERT_EQ(t->FindPath(u"\\$Extend\\$Reparse", reparse), 0);
  // Both indexes go through the same checks; they differ in their name, in where an entry stores
  // the file reference, and in the file that stays.
  for (auto [record, name, at, kept] : {std::tuple{objId, u"$O", kObjIdEntryReference, keep},
                                        std::tuple{reparse, u"$R", kReparseEntryReference, link}}) {
    NtfsFileRecords records;
    ASSERT_EQ(t->ReadFileRecords(record, records), 0);
    std::vector<AttrLocation> root = FindAttributes(records, kAttrIndexRoot, name);
    ASSERT_EQ(root.size(), 1u);
    uint32_t vl = 0;
    const uint8_t* value = AttrValue(records.Record(0) + root[0].offset, vl);
    const uint8_t* h = value + kIrHeader;
    // The offset of the first entry counts from the index header, not from the start of the
    // attribute's value.
    const uint8_t* e = h + Get32(h + kIhEntriesOffset);
    // The low part of a file reference is the record number, which the copy keeps, so it can be
    // compared with the source's number. The sequence number sits in the top 16 bits and is not
    // read here.
    EXPECT_EQ(Get32(e + at), kept) << "the entry of the copied file stays";
    // Steps over the kept entry by its own length. The next one must be the end entry, which shows
    // that exactly one entry is left.
    e += Get16(e + kIeLength);
    EXPECT_EQ(Get16(e + kIeFlags) & kIeFlagLast, kIeFlagLast) << "the left-out file's entry is gone";
  }
}

// Damaged sources: the line, the entry or folder dropped, the rest copied.
TEST_F(NtfsCloneTest, ARecordThatFailsConversionIsLoggedAndTheCopyGoesOn) {
  NtfsTestVolume v(8192);
  const uint32_t bad = v.File(NtfsTestVolume::kRoot, u"bad.txt", Pattern(10, 1));
  v.File(NtfsTestVolume::kRoot, u"good.txt", Pattern(10, 2));
  SetUpSource(v, 8192);
  // Byte 1022 belongs to the last two bytes of the record's second 512-byte piece, which must
  // match the update sequence number. Changing it makes the decoding fail while the rest of the
  // record stays intact.
  source_->data[(kSourceStart * 512) + v.RecordOffset(bad) + 1022] ^= 0x55;
  LogCapture log;
  ASSERT_EQ(Clone(8192), 0) << log.Dump();
  EXPECT_TRUE(log.Has("** FileRecord[" + std::to_string(bad) + "] convert fail")) << log.Dump();
  EXPECT_TRUE(log.Has("** [\\bad.txt] -NTFS CloneIndexDirItem - ReadFileRecords fail")) << log.Dump();
  // A damaged source also sets this flag, even though the copy as a whole returns 0.
  EXPECT_TRUE(disk_->source->detailsWanted);
  auto t = TargetReader();
  std::vector<VolumeDirItem> items;
  ASSERT_EQ(t->ListFolder(u"\\", items), 0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, u"good.txt");
  // What the failed entry had taken is free again.
  ExpectAllocationMatchesRecords(target_->Sector(kTargetStart), 8192 * 512);
}

TEST_F(NtfsCloneTest, AFolderWhoseIndexRecordFailsIsCopiedEmpty) {
  NtfsTestVolume v(8192);
  const uint32_t folder = v.Folder(NtfsTestVolume::kRoot, u"Broken");
  v.ForceLargeIndex(folder);
  v.File(folder, u"lost.txt", Pattern(10, 1));
  v.File(NtfsTestVolume::kRoot, u"fine.txt", Pattern(10, 2));
  SetUpSource(v, 8192);
  // Byte 2046 is in the last two bytes of the fourth 512-byte piece (4 * 512 - 2), so the index
  // record fails its update sequence. The folder's own MFT record stays readable, which is why the
  // folder is still created, without entries.
  source_->data[kSourceStart * 512 + v.IndexAllocationOffset(folder) + 2046] ^= 1;
  LogCapture log;
  ASSERT_EQ(Clone(8192), 0) << log.Dump();
  EXPECT_TRUE(log.Has("** NTFS Read IndexData - IndexRecordsConvert fail")) << log.Dump();
  EXPECT_TRUE(log.Has("** [\\Broken\\] -NTFS CloneFolder - ReadIndexData fail")) << log.Dump();
  auto t = TargetReader();
  std::vector<VolumeDirItem> items;
  ASSERT_EQ(t->ListFolder(u"\\", items), 0);
  ASSERT_EQ(items.size(), 2u);
  ASSERT_EQ(t->ListFolder(u"\\Broken", items), 0);
  EXPECT_TRUE(items.empty());
  // What the failed entry had taken is free again.
  ExpectAllocationMatchesRecords(target_->Sector(kTargetStart), 8192 * 512);
}

TEST_F(NtfsCloneTest, RunsThatEndEarlyDropTheFile) {
  NtfsTestVolume v(8192);
  const uint32_t file = v.File(NtfsTestVolume::kRoot, u"short-runs.bin", Pattern(40000, 1), 2);
  v.File(NtfsTestVolume::kRoot, u"fine.txt", Pattern(10, 2));
  SetUpSource(v, 8192);
  // The record's LastVCN claims one cluster more than its runs hold.
  std::vector<uint8_t> rec(source_->data.begin() + kSourceStart * 512 + v.RecordOffset(file),
                           source_->data.begin() + kSourceStart * 512 + v.RecordOffset(file) + 1024);
  // The record is decoded, changed and encoded again, so that its update sequence stays valid and
  // the copy gets as far as the runs. Editing the raw bytes alone could fail earlier, with a
  // different log line.
  ASSERT_TRUE(UnprotectRecord(rec.data(), 1024));
  const uint32_t at = FindAttribute(rec.data(), 1024, kAttrData, u"");
  ASSERT_NE(at, 0u);
  // 40000 bytes take 10 clusters of 4096, so the last VCN is 9 and becomes 10, while the runs
  // still describe 10 clusters.
  Put64(rec.data() + at + kAtLastVcn, Get64(rec.data() + at + kAtLastVcn) + 1);
  ASSERT_TRUE(ProtectRecord(rec.data(), 1024));
  std::memcpy(source_->data.data() + kSourceStart * 512 + v.RecordOffset(file), rec.data(), 1024);
  LogCapture log;
  ASSERT_EQ(Clone(8192), 0) << log.Dump();
  EXPECT_TRUE(log.Has("** NTFS LoadClusterList - datarun fail")) << log.Dump();
  EXPECT_TRUE(log.Has("** [\\short-runs.bin] -NTFS Clone File fail")) << log.Dump();
  auto t = TargetReader();
  std::vector<VolumeDirItem> items;
  ASSERT_EQ(t->ListFolder(u"\\", items), 0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, u"fine.txt");
  // What the failed entry had taken is free again.
  ExpectAllocationMatchesRecords(target_->Sector(kTargetStart), 8192 * 512);
}

TEST_F(NtfsCloneTest, AnMftNotWhereTheBootSectorSaysFailsThePartition) {
  NtfsTestVolume v(8192);
  v.File(NtfsTestVolume::kRoot, u"a.txt", Pattern(10, 1));
  SetUpSource(v, 8192);
  Put64(source_->Sector(kSourceStart) + kBootMftCluster, v.MftCluster() - 1);  // a free cluster
  LogCapture log;
  EXPECT_NE(Clone(8192), 0);
  EXPECT_TRUE(log.Has("** NTFS TouchSourceMft - FileRecord convert fail")) << log.Dump();
  EXPECT_TRUE(log.Has("** NTFS Clone - Touch MFT fail")) << log.Dump();
  // The source's MFT is checked before anything goes to the target, so a source that cannot be
  // read leaves the target disk as it was.
  EXPECT_EQ(target_->writeCalls, 0u);
  EXPECT_TRUE(disk_->source->detailsWanted);
}

TEST_F(NtfsCloneTest, ATargetTooSmallFailsWithoutWritingPastThePartition) {
  NtfsTestVolume v(16384);
  v.File(NtfsTestVolume::kRoot, u"big.bin", Pattern(3000000, 1));
  SetUpSource(v, 16384);
  LogCapture log;
  // 4000 sectors give 3999 / 8 = 499 clusters, about 2 MB, for a file of 3 MB. 112 is the Win32
  // code for a full disk.
  EXPECT_EQ(Clone(4000), 112);
  EXPECT_TRUE(log.Has("fail - beyond the last cluster")) << log.Dump();
  EXPECT_TRUE(WroteOnlyInsideThePartition());
}

TEST_F(NtfsCloneTest, WithoutFastModeRecordsAreReadOneByOne) {
  NtfsTestVolume v(8192);
  v.File(NtfsTestVolume::kRoot, u"a.txt", Pattern(5000, 1));
  SetUpSource(v, 8192);
  // The MFT bitmap cannot be read: the MFT is not loaded as a whole.
  const uint64_t bitmapLba = kSourceStart + (v.MftCluster() + 17) * 8;  // 16 MFT clusters and a gap
  source_->failReadLbas.insert(bitmapLba);
  LogCapture log;
  ASSERT_EQ(Clone(8192), 0) << log.Dump();
  EXPECT_TRUE(log.Has("** NTFS LoadMft - Load BITMAP fail")) << log.Dump();
  EXPECT_TRUE(log.Has("NTFS Clone - Disable Fast Mode.")) << log.Dump();
  auto t = TargetReader();
  uint64_t record = 0;
  ASSERT_EQ(t->FindPath(u"\\a.txt", record), 0);
  std::vector<uint8_t> data;
  ASSERT_EQ(t->ReadFileData(record, u"", data), 0);
  EXPECT_EQ(data, Pattern(5000, 1));
}

TEST_F(NtfsCloneTest, BootConfigurationOffsetsFollowThePartition) {
  NtfsTestVolume v(8192);
  std::vector<uint8_t> bcd(8192, 0);
  // An entry is recognised by the partition's byte offset together with the disk signature 24
  // bytes further on. The first one carries the source disk's signature and is changed to 102400;
  // the second has the same offset but another signature and must stay at 32768.
  Put64(bcd.data() + 1000, kSourceStart * 512);
  Put32(bcd.data() + 1020, 1);
  Put32(bcd.data() + 1024, 0xA1B2C3D4);
  Put64(bcd.data() + 3000, kSourceStart * 512);  // another disk
  Put32(bcd.data() + 3020, 1);
  Put32(bcd.data() + 3024, 0x12345678);
  v.File(v.Folder(NtfsTestVolume::kRoot, u"Boot"), u"BCD", bcd);
  std::string xml = "<WindowsRE><PBRImageLocation offset=\"" + std::to_string(kSourceStart * 512) + "\"/>";
  // Padding brings the file to 900 + 12 = 912 bytes, too much to fit in a 1024-byte record beside
  // the other attributes. Its data thus lies in clusters, unlike that of the short file of the
  // same name below.
  xml.resize(900, ' ');
  xml += "</WindowsRE>";
  const uint32_t winre = v.Folder(v.Folder(NtfsTestVolume::kRoot, u"Recovery"), u"WindowsRE");
  v.File(winre, u"ReAgent.xml", std::vector<uint8_t>(xml.begin(), xml.end()));
  std::string small = "<PBRImageLocation offset=\"" + std::to_string(kSourceStart * 512) + "\"/>";
  const uint32_t system32 = v.Folder(v.Folder(NtfsTestVolume::kRoot, u"Windows"), u"System32");
  v.File(v.Folder(system32, u"Recovery"), u"ReAgent.xml", std::vector<uint8_t>(small.begin(), small.end()));
  SetUpSource(v, 8192);
  LogCapture log;
  ASSERT_EQ(Clone(8192), 0) << log.Dump();
  auto t = TargetReader();
  uint64_t record = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(t->FindPath(u"\\Boot\\BCD", record), 0);
  ASSERT_EQ(t->ReadFileData(record, u"", data), 0);
  EXPECT_EQ(Get64(data.data() + 1000), kTargetStart * 512);
  EXPECT_EQ(Get64(data.data() + 3000), kSourceStart * 512);
  ASSERT_EQ(t->FindPath(u"\\Recovery\\WindowsRE\\ReAgent.xml", record), 0);
  ASSERT_EQ(t->ReadFileData(record, u"", data), 0);
  std::string mapped = xml;
  // "32768" is kSourceStart * 512 written out. The new number, 102400, has one digit more, so the
  // expected file is one byte longer than the source: 913 instead of 912.
  mapped.replace(mapped.find("32768"), 5, std::to_string(kTargetStart * 512));
  EXPECT_EQ(std::string(data.begin(), data.end()), mapped);
  // Resident data is copied unchanged.
  ASSERT_EQ(t->FindPath(u"\\Windows\\System32\\Recovery\\ReAgent.xml", record), 0);
  ASSERT_EQ(t->ReadFileData(record, u"", data), 0);
  EXPECT_EQ(std::string(data.begin(), data.end()), small);
}

// A log of 3 MiB passes the transfer buffer in three pieces and its record lies in the last; the
// target's log is the source's with the reset applied, for clusters smaller and larger than a
// log page.
TEST_F(NtfsCloneTest, TheLogFileIsResetOnItsWayToTheTarget) {
  for (uint32_t bpc : {512u, 4096u, 65536u}) {
    NtfsTestVolume v(16384, bpc);
    test::TestLog log = test::MakeTestLog(0x40, 768, 700);
    v.SetLogFile(log.data);
    v.File(NtfsTestVolume::kRoot, u"a.bin", Pattern(50000, 1));
    SetUpSource(v, 16384);
    LogCapture capture;
    ASSERT_EQ(Clone(16384), 0) << bpc << capture.Dump();
    std::vector<uint8_t> expected = log.data;
    // The expected log comes from the engine's own reset, applied to the whole log at once. The
    // comparison shows that resetting it piece by piece gives the same bytes; it does not show
    // that the reset itself is right.
    ASSERT_TRUE(ResetLogFile(expected.data(), expected.size()));
    auto t = TargetReader();
    std::vector<uint8_t> data;
    // Record 2 is $LogFile. It is read by number, as listings leave system files out.
    ASSERT_EQ(t->ReadFileData(2, u"", data), 0) << bpc;
    EXPECT_TRUE(data == expected) << bpc;
    EXPECT_EQ(Runs(*t, 2, kAttrData, u"").Runs().size(), 1u) << bpc;
    EXPECT_TRUE(WroteOnlyInsideThePartition()) << bpc;
  }
}

// Small files of every shape a plain file's data takes: one run, several source fragments, a
// sparse hole, and one file larger than a write (copied at once), between small ones.
NtfsTestVolume SmallFilesVolume() {
  NtfsTestVolume v(16384);
  const uint32_t folder = v.Folder(NtfsTestVolume::kRoot, u"Docs");
  const size_t sizes[] = {700, 4096, 5000, 12000, 33000, 65536, 1500000, 9000, 2048, 40000};
  // The files are named fa.bin to fj.bin; every third one, from the first on, goes to the root and
  // the others to Docs. The fifth, with 33000 bytes, is the one stored in several fragments.
  for (size_t i = 0; i < std::size(sizes); ++i)
    v.File(i % 3 == 0 ? NtfsTestVolume::kRoot : folder, u"f" + std::u16string(1, u'a' + i) + u".bin",
           Pattern(sizes[i], static_cast<uint32_t>(i + 3)), i == 4 ? 3 : 1);
  // Only clusters 1 and 4 of 6 hold data, so a small file also has holes before, between and after
  // its data.
  v.SparseFile(folder, u"holes.bin", 6 * 4096, {{1, Pattern(4096, 40)}, {4, Pattern(4096, 41)}});
  return v;
}

TEST_F(NtfsCloneTest, HeldSmallWritesGiveTheSameTargetInFewerWrites) {
  NtfsTestVolume v = SmallFilesVolume();
  SetUpSource(v, 16384);
  // With a total of zero no progress is counted, and the checks on writeDone and countedAhead
  // would compare nothing.
  writeTotal_ = 1ull << 40;
  LogCapture log;
  SetHeldWritesEnabled(false);
  ASSERT_EQ(Clone(16384), 0) << log.Dump();
  // The switch is global and outlives the fixture, so it must be turned on again or the next Clone
  // would also write at once.
  SetHeldWritesEnabled(true);
  // A copy is needed, because the second Clone replaces target_ and the process whose counters are
  // read here.
  const std::vector<uint8_t> atOnce = target_->data;
  const uint64_t atOnceWrites = target_->writeCalls, atOnceCounted = process_->step->writeDone;
  EXPECT_FALSE(target_->countedAhead);

  ASSERT_EQ(Clone(16384), 0) << log.Dump();
  EXPECT_TRUE(target_->data == atOnce);
  // Requires at least six writes fewer than without holding, so a single merged pair does not
  // pass.
  EXPECT_LT(target_->writeCalls + 5, atOnceWrites);
  for (const auto& [offset, length] : target_->writes) EXPECT_LE(length, HeldWrites::kCapacity);
  // The watched disk catches bytes counted too early; this comparison catches bytes that were
  // counted twice or not at all by the end.
  EXPECT_EQ(process_->step->writeDone, atOnceCounted);
  EXPECT_FALSE(target_->countedAhead);
  EXPECT_FALSE(process_->HoldsWrites());
  EXPECT_TRUE(WroteOnlyInsideThePartition());
  EXPECT_TRUE(log.Errors().empty()) << log.Dump();
}

// A fault at every write the copy makes when it writes at once, and at every two writes in a row
// (two pieces of one file among them): with held writes the run ends the same way and logs the
// same lines, naming the same files.
TEST_F(NtfsCloneTest, AFailedHeldWriteIsReportedAsTheWriteAtOnce) {
  NtfsTestVolume v = SmallFilesVolume();
  SetUpSource(v, 16384);
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  {
    LogCapture quiet;
    SetHeldWritesEnabled(false);
    ASSERT_EQ(Clone(16384), 0);
    SetHeldWritesEnabled(true);
    writes = target_->writes;
  }
  ASSERT_GT(writes.size(), 10u);
  // Gives the sector in the middle of write k: a write at byte 102400 of 4096 bytes gives 200 + 8
  // / 2 = 204. Joined into a larger held write, that sector is still part of it, so the same fault
  // hits both ways of writing.
  const auto inside = [&](size_t k) { return writes[k].first / 512 + (writes[k].second / 512) / 2; };
  std::vector<std::set<uint64_t>> faults;
  for (size_t k = 0; k < writes.size(); ++k) faults.push_back({inside(k)});
  // n recorded writes give n single faults and n - 1 pairs, and each of them costs two full
  // copies. The pairs check that two failures inside one held write are reported as when the
  // writes are made one at a time.
  for (size_t k = 0; k + 1 < writes.size(); ++k) faults.push_back({inside(k), inside(k + 1)});
  size_t namedFiles = 0;
  for (const std::set<uint64_t>& fault : faults) {
    failWriteLbas_ = fault;
    const uint64_t lba = *fault.begin();
    std::vector<std::string> linesAtOnce, linesHeld;
    int atOnce = 0, held = 0;
    {
      // The capture ends with its block, so the lines of the two runs stay apart and can be
      // compared as they are.
      LogCapture log;
      SetHeldWritesEnabled(false);
      atOnce = Clone(16384);
      SetHeldWritesEnabled(true);
      linesAtOnce = log.Errors();
    }
    {
      LogCapture log;
      held = Clone(16384);
      linesHeld = log.Errors();
      // After a failure, too, nothing may be left waiting in memory when Clone returns.
      EXPECT_FALSE(process_->HoldsWrites());
    }
    EXPECT_EQ(held, atOnce) << "LBA " << lba;
    EXPECT_EQ(linesHeld, linesAtOnce) << "LBA " << lba;
    EXPECT_FALSE(linesHeld.empty()) << "LBA " << lba;
    // Counts the runs that ended by naming a file. Without this count the test could pass with
    // faults that hit only the volume's metadata.
    if (!linesHeld.empty() && linesHeld.back().find("NTFS Clone File fail") != std::string::npos) ++namedFiles;
  }
  failWriteLbas_.clear();
  // Most writes at once are a small file's data.
  EXPECT_GE(namedFiles, 16u);
}

TEST_F(NtfsCloneTest, ACancelledCopyStopsWith1223) {
  NtfsTestVolume v(8192);
  v.File(NtfsTestVolume::kRoot, u"a.bin", Pattern(50000, 1));
  SetUpSource(v, 8192);
  LogCapture log;
  Aborted = true;
  const int r = Clone(8192);
  // The flag is global, so it is cleared before the checks; left set, it would cancel the copies
  // of later tests as well. 1223 is the Win32 code for an operation cancelled by the user.
  Aborted = false;
  EXPECT_EQ(r, 1223);
  EXPECT_TRUE(log.Has("CopySectors Cancelled")) << log.Dump();
  // No boot sector was written: nothing mounts a half copy.
  EXPECT_EQ(Get32(target_->Sector(kTargetStart) + 3), 0u);
}

TEST_F(NtfsCloneTest, TheDetailsImageReceivesTheMetadata) {
  NtfsTestVolume v(8192);
  const uint32_t folder = v.Folder(NtfsTestVolume::kRoot, u"Large");
  v.ForceLargeIndex(folder);
  v.File(folder, u"a.txt", Pattern(10, 1));
  SetUpSource(v, 8192);
  LogCapture log;
  ASSERT_EQ(Clone(8192), 0) << log.Dump();
  auto mirror = std::make_unique<MemDisk>(source_->totalSectors);
  // Ownership passes to the source disk and comes back with DetachMirror. The raw pointer gives
  // access to the data and proves that the same object is returned.
  MemDisk* m = mirror.get();
  disk_->source->AttachMirror(std::move(mirror));
  strategy_->DumpDetails();
  std::unique_ptr<clCustomDiskObject> detached = disk_->source->DetachMirror();
  ASSERT_EQ(detached.get(), m);
  // Compares both disks at the same address, because the image keeps the source's sector positions
  // and is not packed together.
  auto same = [&](uint64_t byteOffset, size_t length) {
    const uint64_t at = kSourceStart * 512 + byteOffset;
    return std::memcmp(m->data.data() + at, source_->data.data() + at, length) == 0;
  };
  EXPECT_TRUE(same(0, 512)) << "boot sector";
  // 64 KiB are the 16 clusters that the test volume reserves for its MFT.
  EXPECT_TRUE(same(v.RecordOffset(0), 64 * 1024)) << "the MFT";
  EXPECT_TRUE(same(v.IndexAllocationOffset(folder), 4096)) << "the folder's index records";
  // An image that received nothing could equal the source if both were zero there. A non-zero byte
  // shows that there was something to compare.
  EXPECT_NE(m->data[kSourceStart * 512 + v.IndexAllocationOffset(folder)], 0);
}

TEST_F(NtfsCloneTest, ReaderSpaceLabelListingAndHive) {
  NtfsTestVolume v(8192);
  v.SetLabel(u"Système");
  const uint32_t config = v.Folder(v.Folder(v.Folder(NtfsTestVolume::kRoot, u"Windows"), u"System32"), u"config");
  v.File(config, u"SYSTEM", Pattern(2000, 1));
  const uint32_t f = v.File(NtfsTestVolume::kRoot, u"Größe.bin", Pattern(12345, 2));
  v.DosName(f, u"GRE~1.BIN");
  SetUpSource(v, 8192);
  auto r = SourceReader();
  ASSERT_TRUE(r);
  uint64_t total = 0, free = 0;
  ASSERT_EQ(r->GetSpace(total, free), 0);
  EXPECT_EQ(total, v.Clusters() * 4096);
  EXPECT_EQ(total - free, v.UsedClusters() * 4096);
  std::u16string label;
  ASSERT_EQ(r->GetLabel(label), 0);
  EXPECT_EQ(label, u"Système");
  std::vector<VolumeDirItem> items;
  ASSERT_EQ(r->ListFolder(u"\\", items), 0);
  ASSERT_EQ(items.size(), 2u) << "system files and DOS names are not listed";
  EXPECT_EQ(items[0].name, u"Größe.bin");
  EXPECT_EQ(items[0].size, 12345u);
  EXPECT_FALSE(items[0].IsFolder());
  EXPECT_EQ(items[1].name, u"Windows");
  EXPECT_TRUE(items[1].IsFolder());
  // The path is written in a different case from the folders' names, so the lookup has to ignore
  // case as Windows does.
  ASSERT_EQ(r->ListFolder(u"\\windows\\SYSTEM32", items), 0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(r->ListFolder(u"\\Windows\\missing", items), 2);
  MemDiskView view(*source_, kSourceStart, 8192);
  // The SYSTEM file holds pattern bytes and no real hive, so its place under
  // Windows\System32\config is what decides.
  EXPECT_TRUE(VolumeHoldsWindowsHive(view));

  NtfsTestVolume other(8192);
  // The name alone, in the root folder, must not be enough.
  other.File(NtfsTestVolume::kRoot, u"System", Pattern(10, 3));
  MemDisk disk(8192 + kSourceStart + 8);
  other.Write(disk, kSourceStart);
  MemDiskView otherView(disk, kSourceStart, 8192);
  EXPECT_FALSE(VolumeHoldsWindowsHive(otherView));
}

TEST_F(NtfsCloneTest, ReaderRefusesADamagedVolume) {
  NtfsTestVolume v(8192);
  SetUpSource(v, 8192);
  // Cluster 999999 is far beyond the roughly one thousand clusters of a volume of 8192 sectors.
  // Open must return null and set an error, so a caller can tell a damaged volume from an empty
  // one.
  Put64(source_->Sector(kSourceStart) + kBootMftCluster, 999999);
  MemDiskView view(*source_, kSourceStart, 8192);
  int error = 0;
  EXPECT_EQ(clNtfsVolumeReader::Open(view, error), nullptr);
  EXPECT_EQ(error, 1);
}

}  // namespace
}  // namespace korv
