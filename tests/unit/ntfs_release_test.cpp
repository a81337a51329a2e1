// SPDX-License-Identifier: GPL-3.0-or-later
// A folder of an NTFS partition that fails after its children were copied (its index records
// cannot be written to the target) is dropped with everything below it: the target keeps no
// in-use record that its parent's index does not name, no record marked in the $MFT bitmap that
// is not in use, and no cluster of the dropped files marked in $Bitmap.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/ntfs/ntfsfilerecords.h"
#include "engine/ntfs/ntfsformat.h"
#include "engine/ntfs/ntfsrecord.h"
#include "engine/ntfs/ntfsruns.h"
#include "engine/ntfs/ntfsvolumereader.h"
#include "platform/bitmap.h"
#include "platform/endian.h"
#include "platform/utf16.h"
#include "tests/support/logcapture.h"
#include "tests/unit/fault_rig.h"

namespace korv::test {
namespace {

using namespace ntfs;

constexpr uint64_t kStart = 2048, kSectors = 16384;

struct NtfsRig : JobRig {
  NtfsRig() : JobRig(20480, {{PartContent::kNtfs, kStart, kSectors}}) { AddTarget(24576); }
};

// The clusters of an attribute of a record (all extents), as the target holds them.
bool AttributeRuns(clNtfsVolumeReader& r, uint64_t record, uint32_t type, std::u16string_view name, ClusterList& list) {
  NtfsFileRecords records;
  if (r.ReadFileRecords(record, records) != 0) return false;
  std::vector<AttrLocation> at = FindAttributes(records, type, name);
  return !at.empty() && MergedRuns(records, at, list, 0) == RunsError::kNone;
}

// What an independent walk of the target volume finds.
struct Walk {
  std::set<uint64_t> reachable;  // records named by an index entry of a reachable folder (and the root)
  std::set<uint64_t> inUse;      // base records with the in-use flag
  std::set<uint64_t> marked;     // records whose $MFT bitmap bit is set
  std::vector<uint8_t> clusterBitmap;
  uint64_t records = 0;
};

void WalkFolder(clNtfsVolumeReader& r, uint64_t folder, Walk& w, int depth) {
  IndexEntryList entries;
  ASSERT_EQ(r.ReadFolderEntries(folder, entries), 0) << folder;
  for (size_t i = 0; i < entries.Count(); ++i) {
    const uint64_t n = RefRecord(Get64(entries.Entry(i) + kIeFileReference));
    if (!w.reachable.insert(n).second || n == folder) continue;
    NtfsFileRecords records;
    if (r.ReadFileRecords(n, records) != 0) continue;  // counted as a dangling entry below
    if ((Get16(records.Record(0) + kFrFlags) & kFrFlagDirectory) && depth < 64) WalkFolder(r, n, w, depth + 1);
  }
}

Walk WalkVolume(MemDisk& t, const PartFacts& f) {
  Walk w;
  MemDiskView view(t, f.targetStart, f.targetSectors, true);
  int error = 0;
  auto r = clNtfsVolumeReader::Open(view, error);
  EXPECT_TRUE(r) << error;
  if (!r) return w;
  const uint32_t bpc = r->Boot().bytesPerCluster;
  std::vector<uint8_t> mft;
  EXPECT_EQ(r->ReadFileData(kRecordMft, u"", mft), 0);
  w.records = mft.size() / r->Boot().fileRecordSize;
  // The $MFT bitmap and $Bitmap, read through their runs.
  auto load = [&](uint64_t record, uint32_t type, std::u16string_view name, std::vector<uint8_t>& out) {
    ClusterList list;
    if (!AttributeRuns(*r, record, type, name, list)) return false;
    for (const ClusterRun& run : list.Runs()) {
      std::vector<uint8_t> part(run.length * bpc);
      if (view.ReadSectors(part.data(), run.first * bpc / 512, run.length * bpc / 512) != 0) return false;
      out.insert(out.end(), part.begin(), part.end());
    }
    return true;
  };
  std::vector<uint8_t> mftBitmap;
  EXPECT_TRUE(load(kRecordMft, kAttrBitmap, u"", mftBitmap));
  EXPECT_TRUE(load(kRecordBitmap, kAttrData, u"", w.clusterBitmap));
  for (uint64_t n = 0; n < w.records; ++n) {
    if (n / 8 < mftBitmap.size() && BitTest(mftBitmap.data(), n)) w.marked.insert(n);
    NtfsFileRecords records;
    if (r->ReadFileRecords(n, records) == 0 && RefRecord(Get64(records.Record(0) + kFrBaseRecord)) == 0)
      w.inUse.insert(n);
  }
  w.reachable.insert(kRecordRoot);
  WalkFolder(*r, kRecordRoot, w, 0);
  return w;
}

// The target LBA of the first index record of a folder, from a clean run.
uint64_t IndexRecordLba(const std::u16string& path) {
  NtfsRig probe;
  if (!probe.Build() || !probe.Run()) return 0;
  const PartFacts& f = probe.parts[0];
  MemDiskView view(*probe.targets[0], f.targetStart, f.targetSectors, true);
  int error = 0;
  auto r = clNtfsVolumeReader::Open(view, error);
  uint64_t record = 0;
  ClusterList list;
  if (!r || r->FindPath(path, record) != 0 || !AttributeRuns(*r, record, kAttrIndexAllocation, u"$I30", list) ||
      list.Runs().empty())
    return 0;
  return f.targetStart + list.Runs()[0].first * (r->Boot().bytesPerCluster / 512);
}

TEST(NtfsFolderRelease, FolderWhoseIndexCannotBeWrittenIsDroppedWithItsChildren) {
  const uint64_t lba = IndexRecordLba(u"\\Docs");
  ASSERT_NE(lba, 0u);
  NtfsRig rig;
  ASSERT_TRUE(rig.Build());
  rig.targets[0]->failWriteLbas = {lba};
  LogCapture log;
  EXPECT_FALSE(rig.Run()) << "a failed target write fails the run";
  bool folderLine = false;
  for (const std::string& e : log.Errors())
    if (e.rfind("** [\\Docs\\] -NTFS CloneFolder - CloneIndexFileRecords fail", 0) == 0) folderLine = true;
  EXPECT_TRUE(folderLine) << log.Dump();

  // The partition itself was finished: the walk reads what the strategy left on the target.
  MemDisk& t = *rig.targets[0];
  const PartFacts& f = rig.parts[0];
  Walk w = WalkVolume(t, f);
  ASSERT_GT(w.records, uint64_t{kFirstUserRecord});
  for (uint64_t n : w.inUse) {
    EXPECT_TRUE(w.marked.count(n)) << "record " << n << " in use but not in the $MFT bitmap";
    if (n >= kFirstUserRecord) {
      EXPECT_TRUE(w.reachable.count(n)) << "record " << n << " in use but in no index";
    }
  }
  for (uint64_t n : w.marked) {
    if (n >= kFirstUserRecord) {
      EXPECT_TRUE(w.inUse.count(n)) << "record " << n << " marked but not in use";
    }
  }
  for (uint64_t n : w.reachable) EXPECT_TRUE(w.inUse.count(n)) << "entry names record " << n << ", not in use";

  // The dropped files' data clusters are free again: every marked cluster belongs to a file.
  MemDiskView view(t, f.targetStart, f.targetSectors, true);
  int error = 0;
  auto r = clNtfsVolumeReader::Open(view, error);
  ASSERT_TRUE(r);
  std::vector<uint8_t> owned(w.clusterBitmap.size(), 0);
  for (uint64_t n : w.inUse) {
    NtfsFileRecords records;
    ASSERT_EQ(r->ReadFileRecords(n, records), 0);
    std::vector<uint32_t> offsets;
    for (size_t i = 0; i < records.Count(); ++i) {
      ASSERT_TRUE(ListAttributes(records.Record(i), records.recordSize, offsets));
      for (uint32_t off : offsets) {
        const uint8_t* a = records.Record(i) + off;
        if (!AttrNonResident(a)) continue;
        ClusterList list;
        ASSERT_EQ(DecodeRuns(a, AttrLength(a), list, r->Boot().clusters), RunsError::kNone);
        for (const ClusterRun& run : list.Runs())
          if (run.first != kSparseCluster) BitSetRange(owned.data(), run.first, run.length);
      }
    }
  }
  const uint64_t clusters = r->Boot().clusters;
  uint64_t lost = 0;
  for (uint64_t c = 0; c < clusters; ++c)
    if (BitTest(w.clusterBitmap.data(), c) && !BitTest(owned.data(), c)) ++lost;
  EXPECT_EQ(lost, 0u) << "clusters marked in $Bitmap that no file owns";

  // The rest of the volume arrived.
  uint64_t record = 0;
  EXPECT_EQ(r->FindPath(u"\\small.txt", record), 0);
  EXPECT_NE(r->FindPath(u"\\Docs", record), 0);

}

// ntfs-3g's checker on a partition written to a file; true with its output when it finds nothing.
bool NtfsfixAccepts(const MemDisk& t, const PartFacts& f, const std::string& file, std::string& text) {
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(t.data.data() + f.targetStart * 512),
              static_cast<std::streamsize>(f.targetSectors * 512));
  }
  const std::string command = "ntfsfix -n '" + file + "' >'" + file + ".out' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(file + ".out");
  text.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(NtfsFolderRelease, NtfsfixAcceptsTheTargetAfterAFolderWasDropped) {
  if (std::system("command -v ntfsfix >/dev/null 2>&1") != 0) GTEST_SKIP() << "ntfsfix (ntfs-3g) is not installed";
  NtfsRig clean;
  ASSERT_TRUE(clean.Build());
  ASSERT_TRUE(clean.Run());
  std::string text;
  if (!NtfsfixAccepts(*clean.targets[0], clean.parts[0], clean.Folder() + "/clean.img", text))
    GTEST_SKIP() << "ntfsfix refuses even a clean clone of the in-memory test volume (it is built by the test, not "
                    "by mkntfs), so it cannot judge the dropped folder here:\n"
                 << text;
  const uint64_t lba = IndexRecordLba(u"\\Docs");
  ASSERT_NE(lba, 0u);
  NtfsRig rig;
  ASSERT_TRUE(rig.Build());
  rig.targets[0]->failWriteLbas = {lba};
  EXPECT_FALSE(rig.Run());
  EXPECT_TRUE(NtfsfixAccepts(*rig.targets[0], rig.parts[0], rig.Folder() + "/partition.img", text)) << text;
}

}  // namespace
}  // namespace korv::test
