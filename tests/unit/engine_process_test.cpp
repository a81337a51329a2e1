// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "devices/clfundrive.h"
#include "engine/cldiskcloneprocess.h"
#include "engine/clstep.h"
#include "engine/clunknowndriveclone.h"
#include "engine/heldwrites.h"
#include "engine/mbrgptformat.h"
#include "platform/endian.h"
#include "tests/support/logcapture.h"
#include "tests/support/memdisk.h"

namespace korv {
namespace {

using test::LogCapture;
using test::MemDisk;

// A MemDisk that raises the abort flag after a number of reads, or after the read that covers a
// chosen LBA (a cancel at a chosen point).
class CancellingDisk : public MemDisk {
 public:
  using MemDisk::MemDisk;
  // The read finishes before the flag goes up, so the caller still gets the data of the read that
  // triggered the cancel and notices it at its next check. Raising the flag first would test a
  // cancel before the read instead.
  uint32_t ReadBytes(void* b, uint64_t off, uint32_t len, int& error) override {
    uint32_t n = MemDisk::ReadBytes(b, off, len, error);
    if (++reads == cancelAfterReads) Aborted.store(true);
    // The unset value is tested first because ~0 times the sector size would wrap around to an
    // ordinary-looking offset. The trigger is the byte where the sector begins, so a transfer
    // counts when that byte lies in [off, off + len).
    if (cancelAtLba != ~0ull && off <= cancelAtLba * bytesPerSector && cancelAtLba * bytesPerSector < off + len)
      Aborted.store(true);
    return n;
  }
  int reads = 0;
  // reads counts up from 1, so -1 is not matched and the trigger stays off until a test sets it.
  int cancelAfterReads = -1;
  uint64_t cancelAtLba = ~0ull;
};

// Byte i of sector l is seed + 7*l + i modulo 256, so neighbouring sectors differ and a copy that
// lands one sector off shows up. The pattern repeats every 256 sectors: places a test wants to
// tell apart must not differ by a multiple of 256.
void Fill(MemDisk& d, uint64_t firstLba, uint64_t count, uint8_t seed) {
  for (uint64_t l = firstLba; l < firstLba + count; ++l)
    for (uint32_t i = 0; i < d.bytesPerSector; ++i) d.Sector(l)[i] = static_cast<uint8_t>(seed + l * 7 + i);
}

// One partition process over a source and a target disk, as the job assembly builds it.
struct ProcessFixture {
  // Starts and length are in 512-byte sectors. The source partition is described twice, as a byte
  // range in volume and as partitionStart on the disk; the two must agree, because reads use the
  // volume handle when one is open and the disk otherwise.
  ProcessFixture(MemDisk& src, MemDisk& dst, uint64_t srcStart, uint64_t sectors, uint64_t dstStart)
      : proxy(&src), volume(&src, srcStart * 512, sectors * 512), target(std::make_unique<clCloneTargetDisk>()) {
    // The target disk takes ownership of what SetDisk gets, so it is handed a forwarding wrapper.
    // The MemDisk itself stays with the test, which inspects its data and counters after the run.
    auto dstWrap = std::make_unique<MemDiskRef>(dst);
    target->SetDisk(0, std::move(dstWrap));
    process.step = std::make_unique<clStep>(&root);
    process.source = std::make_unique<clCloneSourceDrive>();
    process.source->canRead = true;
    process.source->disk = &proxy;
    process.source->volume = &volume;
    process.source->partitionStart = srcStart;
    process.source->geometry.totalSectors = sectors;
    process.target = std::make_unique<clDiskDriveObject>(target.get());
    process.target->canRead = process.target->canWrite = true;
    process.target->partitionStart = dstStart;
    process.target->geometry.totalSectors = sectors;
  }
  // Forwards to a MemDisk owned by the test.
  class MemDiskRef : public clCustomDiskObject {
   public:
    // Sector size and count are copied here once; a change to the MemDisk's sizes after
    // construction does not reach the wrapper.
    explicit MemDiskRef(MemDisk& d) : d_(d) {
      canRead = canWrite = true;
      bytesPerSector = d.bytesPerSector;
      totalSectors = d.totalSectors;
    }
    int ReadSectors(void* b, uint64_t l, uint64_t c) override { return d_.ReadSectors(b, l, c); }
    int WriteSectors(void* b, uint64_t l, uint64_t c) override { return d_.WriteSectors(b, l, c); }
    int ClearSectors(uint64_t l, uint64_t c) override { return d_.ClearSectors(l, c); }
    int DeleteLayout() override { return d_.DeleteLayout(); }
    int SetLayout(const uint8_t* e, int n, uint32_t s) override { return d_.SetLayout(e, n, s); }
    int EndWrite(bool ok) override { return d_.EndWrite(ok); }

   private:
    MemDisk& d_;
  };
  // Declaration order matters: process holds raw pointers to root, proxy, volume and target, so it
  // is declared last and destroyed first.
  clStep root;
  clCloneSourceDisk proxy;
  clFunDrive volume;
  std::unique_ptr<clCloneTargetDisk> target;
  clDriveCloneProcess process;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Aborted.store(false);
    // The run root is a global pointer to a step that lives inside a test's fixture. A test that
    // leaves early on a fatal assertion skips its own reset, so the pointer is cleared before the
    // next test uses it.
    SetRunRootStep(nullptr);
  }
  // The flag is global as well: left raised, it would cancel copies in whatever test runs next in
  // this process.
  void TearDown() override { Aborted.store(false); }
};

TEST_F(ProcessTest, CopySectorsCopiesInOneMiBChunksWithProgress) {
  MemDisk src(10000), dst(10000);
  Fill(src, 0, 10000, 1);
  ProcessFixture f(src, dst, 100, 5000, 200);
  f.process.step->AddReadTotal(5000 * 512);
  f.process.step->AddWriteTotal(5000 * 512);
  // Both offsets are relative to their partitions, so 0 and 0 mean disk sector 100 on the source
  // and 200 on the target. The 5000 sectors go as 2048 + 2048 + 904, hence three writes.
  ASSERT_EQ(f.process.CopySectors(0, 0, 5000), 0);
  EXPECT_EQ(0, std::memcmp(src.Sector(100), dst.Sector(200), 5000 * 512));
  EXPECT_EQ(dst.writes.size(), 3u);
  EXPECT_EQ(f.root.readDone.load(), 5000u * 512);
  EXPECT_EQ(f.root.writeDone.load(), 5000u * 512);
  EXPECT_FLOAT_EQ(f.root.GetPercent(), 100.0f);
}

// CopySectors looks at the flag again between a chunk's read and its write. It then returns 1223
// and logs a plain line, not an error line, so a cancelled run is not reported as a failed one.
TEST_F(ProcessTest, CancelBetweenReadAndWriteLeavesTheChunkUnwritten) {
  LogCapture log;
  CancellingDisk src(10000);
  MemDisk dst(10000);
  Fill(src, 0, 10000, 3);
  // 6000 sectors make chunks of 2048, 2048 and 1904. Fill writes the memory directly, so the first
  // read counted is the copy's own first chunk.
  src.cancelAfterReads = 2;  // the second chunk's read raises the flag
  ProcessFixture f(src, dst, 0, 6000, 0);
  f.process.step->AddReadTotal(6000 * 512);
  f.process.step->AddWriteTotal(6000 * 512);
  EXPECT_EQ(f.process.CopySectors(0, 0, 6000), 1223);
  EXPECT_EQ(dst.writes.size(), 1u);                        // only the first chunk
  EXPECT_EQ(f.root.readDone.load(), 2u * 2048 * 512);     // the second read stays counted
  EXPECT_EQ(f.root.writeDone.load(), 1u * 2048 * 512);
  EXPECT_TRUE(log.Has("CopySectors Cancelled"));
  EXPECT_TRUE(log.Errors().empty());
}

TEST_F(ProcessTest, ReadAndWriteFailuresAreLoggedAndReturned) {
  LogCapture log;
  MemDisk src(100), dst(100);
  // All 100 sectors fit in one chunk, so one bad sector fails the whole transfer and nothing of it
  // gets written.
  src.failReadLbas.insert(50);
  ProcessFixture f(src, dst, 0, 100, 0);
  f.process.step->AddReadTotal(100 * 512);
  f.process.step->AddWriteTotal(100 * 512);
  EXPECT_EQ(f.process.CopySectors(0, 0, 100), 1117);
  // Read from the disk (no volume handle): the copy logs the failure once, with its code.
  EXPECT_EQ(log.Errors(), (std::vector<std::string>{
                              "** CopySectors read fail, Error(1117) The request could not be performed because "
                              "of an I/O device error."}))
      << log.Dump();
  // The failed read stays counted; nothing was written.
  EXPECT_EQ(f.root.readDone.load(), 100u * 512);
  EXPECT_EQ(f.root.writeDone.load(), 0u);
  EXPECT_TRUE(dst.writes.empty());
  LogCapture log2;
  MemDisk src2(100), dst2(100);
  dst2.failWriteLbas.insert(3);
  ProcessFixture g(src2, dst2, 0, 100, 0);
  // The bad sector is 3, but the log names the transfer as it was issued: start 0, count 100. A
  // write failure gives two lines, one from the target disk and one from the copy. No totals are
  // planned for g, so its counters say nothing here.
  EXPECT_EQ(g.process.CopySectors(0, 0, 100), 1117);
  EXPECT_TRUE(log2.Has("** Target Disk [0] Write fail, LBA=[0], Count=[100]"));
  EXPECT_TRUE(log2.Has("** CopySectors write fail, Error(1117)"));
}

TEST_F(ProcessTest, ReadFailureThroughTheVolumeHandleIsLoggedByTheVolumeAndTheCopy) {
  // The volume handle is a file that ends after 40 of the volume's 100 sectors.
  char name[] = "/tmp/korv-volumeXXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> bytes(40 * 512, 0x6B);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  MemDisk src(100), dst(100);
  ProcessFixture f(src, dst, 0, 100, 0);
  // From here on reads go through the file and not through src. src could deliver all 100 sectors,
  // so the error 38 expected below also proves that the handle was used.
  ASSERT_EQ(f.volume.OpenVolume(name), 0);
  f.process.step->AddReadTotal(100 * 512);
  f.process.step->AddWriteTotal(100 * 512);
  LogCapture log;
  EXPECT_EQ(f.process.CopySectors(0, 0, 100), 38);
  ::unlink(name);
  std::vector<std::string> errors = log.Errors();
  ASSERT_EQ(errors.size(), 2u) << log.Dump();
  // rfind with position 0 is a starts-with test; the system's message text after the code is left
  // unchecked. The length 51200 is the full request of 100 sectors, not the 20480 bytes the file
  // holds.
  EXPECT_EQ(errors[0].rfind("** DriveRead fail, Offset=[0], Length=[51200], Error(38) ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("** CopySectors read fail, Error(38) ", 0), 0u) << errors[1];
  EXPECT_EQ(f.root.readDone.load(), 100u * 512);
  EXPECT_EQ(f.root.writeDone.load(), 0u);
  EXPECT_TRUE(dst.writes.empty());
}

TEST_F(ProcessTest, BeforeCloneProcessRefusesDifferentSectorSizes) {
  LogCapture log;
  MemDisk src(100), dst(100);
  ProcessFixture f(src, dst, 0, 100, 0);
  // The check compares the geometries of the two partitions; the disks underneath are left as they
  // were.
  f.process.target->geometry.bytesPerSector = 4096;
  EXPECT_FALSE(f.process.BeforeCloneProcess());
  EXPECT_EQ(log.Errors(), std::vector<std::string>{"** BeforeCloneProcess - BytesPerSector is different"});
}

TEST_F(ProcessTest, MapSectorsAndClusterListCopy) {
  // Source clusters of 4 KiB (8 sectors), target clusters of 8 KiB (16 sectors).
  MemDisk src(4000), dst(4000);
  Fill(src, 0, 4000, 9);
  // The marker is neither zero nor left over from a copy, so cleared sectors and untouched sectors
  // can be told apart.
  std::fill(dst.data.begin(), dst.data.end(), 0xAB);
  ProcessFixture f(src, dst, 0, 4000, 0);
  FsGeometry& sg = f.process.source->geometry;
  FsGeometry& tg = f.process.target->geometry;
  sg.bytesPerCluster = 4096;
  sg.dataSector = 100;
  sg.firstCluster = 2;
  tg.bytesPerCluster = 8192;
  tg.dataSector = 200;
  tg.firstCluster = 2;
  ClusterList s, t;
  s.Append(10, 3);  // 24 sectors at 100 + 8*8 = 164
  s.AppendSparse(2);
  s.Append(50, 3);
  EXPECT_EQ(s.RunCount(), 3u);
  EXPECT_EQ(s.ClusterCount(), 8u);
  t.Append(5, 4);  // 64 sectors at 200 + 3*16 = 248
  uint64_t sector = 0;
  // The return value is the number of sectors left in the run that holds the offset, and sector
  // receives where that offset lies. Offset 30 falls in the sparse run covering 24 to 39, so 10
  // sectors are left and the place is all ones. The list has 8 * 8 = 64 sectors, so offset 64 is
  // its end and yields 0.
  EXPECT_EQ(clCustomDriveCloneProcess::MapSectors(sg, s, 0, sector), 24u);
  EXPECT_EQ(sector, 164u);
  EXPECT_EQ(clCustomDriveCloneProcess::MapSectors(sg, s, 30, sector), 10u);
  EXPECT_EQ(sector, ~0ull);
  EXPECT_EQ(clCustomDriveCloneProcess::MapSectors(sg, s, 64, sector), 0u);
  // The lists differ in cluster size and run boundaries but both cover 64 sectors. The copy has to
  // split where either side's run ends: target sectors 248 to 271 get the first run, 272 to 287
  // the hole, 288 to 311 the last run.
  ASSERT_EQ(f.process.CopyClusterList(s, t), 0);
  EXPECT_EQ(0, std::memcmp(dst.Sector(248), src.Sector(164), 24 * 512));
  for (uint64_t l = 272; l < 288; ++l) EXPECT_EQ(dst.Sector(l)[0], 0) << l;  // sparse source cleared
  EXPECT_EQ(0, std::memcmp(dst.Sector(288), src.Sector(100 + 48 * 8), 24 * 512));
  EXPECT_EQ(dst.Sector(312)[0], 0xAB);  // nothing past the list
  // Sparse on both sides writes nothing; allocated source onto a sparse target fails.
  ClusterList sparse;
  sparse.AppendSparse(2);
  dst.writes.clear();
  ASSERT_EQ(f.process.CopyClusterList(sparse, sparse), 0);
  EXPECT_TRUE(dst.writes.empty());
  LogCapture log;
  ClusterList one;
  one.Append(10, 1);
  // Source data without a place on the target must be an error, since skipping it would lose the
  // data silently.
  EXPECT_EQ(f.process.CopyClusterList(one, sparse), 1);
  EXPECT_TRUE(log.Has("** CopyClusterList fail - TargetSectorNo fail"));
}

// The mapper of a walk gives what a lookup from the list's start gives, in any order of offsets:
// checked against the list expanded sector by sector.
TEST(ClusterListMapperTest, AgreesWithTheListExpandedSectorBySector) {
  FsGeometry g;
  g.bytesPerSector = 512;
  g.bytesPerCluster = 2048;  // 4 sectors
  g.dataSector = 40;
  g.firstCluster = 2;
  ClusterList list;
  list.Append(7, 3);
  list.AppendSparse(2);
  list.Append(100, 1);
  list.Append(20, 5);
  list.AppendSparse(1);
  list.Append(300, 2);
  // Partition sector (or all ones) of every list sector, and how many sectors its run has left.
  std::vector<uint64_t> sectorOf;
  std::vector<uint64_t> leftOf;
  // The expected values are built without the mapper. In sectors the runs cover 0-11, 12-19
  // (sparse), 20-23, 24-43, 44-47 (sparse) and 48-55; cluster 7, for example, starts at 40 + 5 * 4
  // = 60.
  for (const ClusterRun& run : list.Runs()) {
    const uint64_t n = run.length * 4;
    for (uint64_t i = 0; i < n; ++i) {
      sectorOf.push_back(run.first == kSparseCluster ? ~0ull : 40 + (run.first - 2) * 4 + i);
      leftOf.push_back(n - i);
    }
  }
  const uint64_t total = sectorOf.size();
  ASSERT_EQ(total, list.ClusterCount() * 4);
  // Forward through every sector, then backwards, then jumps, then past the end.
  std::vector<uint64_t> offsets;
  for (uint64_t o = 0; o < total; ++o) offsets.push_back(o);
  for (uint64_t o = total; o-- > 0;) offsets.push_back(o);
  // The jumps cross several runs in both directions and hit edges: 47 is the last sector of a
  // sparse run, 12 the first of another. A mapper that remembers its last run must also find its
  // way back.
  for (uint64_t o : std::vector<uint64_t>{50, 3, 47, 12, 13, 0, total - 1}) offsets.push_back(o);
  clCustomDriveCloneProcess::ClusterListMapper mapper(g, list);
  for (uint64_t o : offsets) {
    // A preset that is no valid answer, so a Map call that forgets to set sector is caught.
    uint64_t sector = 12345;
    ASSERT_EQ(mapper.Map(o, sector), leftOf[o]) << o;
    EXPECT_EQ(sector, sectorOf[o]) << o;
  }
  uint64_t sector = 0;
  EXPECT_EQ(mapper.Map(total, sector), 0u);
  EXPECT_EQ(mapper.Map(total + 100, sector), 0u);
  uint64_t again = 0;
  EXPECT_EQ(mapper.Map(17, again), leftOf[17]);  // usable again after running off the end
  EXPECT_EQ(again, sectorOf[17]);
  // A geometry without clusters maps nothing.
  FsGeometry none;
  none.bytesPerSector = 512;
  none.bytesPerCluster = 0;
  EXPECT_EQ(clCustomDriveCloneProcess::ClusterListMapper(none, list).Map(0, sector), 0u);
}

TEST_F(ProcessTest, ReadClusterListFillsSparseWithZerosAndFailsWhenTheListEnds) {
  MemDisk src(1000), dst(1000);
  Fill(src, 0, 1000, 4);
  ProcessFixture f(src, dst, 0, 1000, 0);
  FsGeometry& g = f.process.source->geometry;
  g.bytesPerCluster = 1024;
  g.dataSector = 10;
  g.firstCluster = 2;
  ClusterList list;
  list.Append(4, 1);
  list.AppendSparse(1);
  // The byte size is kept apart from the runs: two clusters hold 2048 bytes, and the last 48 are
  // not part of the data. LoadClusterListData reports this size, not the allocated one.
  list.byteSize = 2000;
  std::vector<uint8_t> buf(2048, 0x5A);
  ASSERT_EQ(f.process.ReadClusterList(list, buf.data(), 0, 4), 0);
  EXPECT_EQ(0, std::memcmp(buf.data(), src.Sector(14), 1024));
  EXPECT_EQ(buf[1024], 0);
  // Clusters are two sectors here, so the list has four. Starting at sector 2 leaves two of the
  // four requested, and a short list is a failure, not a partial success.
  EXPECT_EQ(f.process.ReadClusterList(list, buf.data(), 2, 4), 1);
  uint64_t size = 0;
  int error = 0;
  auto data = f.process.LoadClusterListData(list, size, error);
  ASSERT_TRUE(data);
  EXPECT_EQ(size, 2000u);
  EXPECT_EQ(0, std::memcmp(data.get(), src.Sector(14), 1024));
}

TEST(StepTest, CountersPercentAndTimes) {
  clStep root;
  clStep child(&root);
  child.AddReadTotal(1000);
  child.AddWriteTotal(1000);
  child.AddReadDone(500);
  EXPECT_EQ(root.readDone.load(), 500u);
  // Reads and writes share one scale: 500 done of 1000 + 1000 planned is 25 percent.
  EXPECT_FLOAT_EQ(root.GetPercent(), 25.0f);
  child.AddReadDone(700);  // more than planned
  // Finishing replaces the plan with what was really done, in the parent too: reads become 1200 of
  // 1200, and the 1000 planned writes that did not happen leave the total. Without this the parent
  // could not reach 100 percent.
  child.FinishStep();
  EXPECT_EQ(root.readTotal.load(), 1200u);
  EXPECT_EQ(root.writeTotal.load(), 0u);
  clStep idle;
  idle.AddReadDone(10);  // no total: not counted
  EXPECT_EQ(idle.readDone.load(), 0u);
  EXPECT_FLOAT_EQ(idle.GetPercent(), 0.0f);
  // Ticks are milliseconds, times are seconds: 20000 ms elapsed is 20, and at 25 percent the whole
  // run is estimated at 20 * 100 / 25 = 80. At 0 percent there is no basis for an estimate, so the
  // total is 0.
  root.startTick = 1000;
  root.lastTick = 21000;
  uint32_t elapsed = 0, total = 0;
  root.GetTimes(25.0f, elapsed, total);
  EXPECT_EQ(elapsed, 20u);
  EXPECT_EQ(total, 80u);
  root.GetTimes(0.0f, elapsed, total);
  EXPECT_EQ(total, 0u);
  child.CancelStep();
  EXPECT_TRUE(root.cancelled.load());
  SetRunRootStep(&root);
  // The cancelled root step alone is enough here; this test does not raise the Aborted flag.
  EXPECT_TRUE(IsCancelled());
  // root is a local object, so the global pointer must be cleared before it goes out of scope.
  SetRunRootStep(nullptr);
}

// A two-partition MBR run built by hand (the layout mapping has its own tests).
struct RunFixture {
  RunFixture() : src(40000), dst(40000) {
    Fill(src, 0, 40000, 5);
    // The order counts: the fill covers sector 0 as well, so the table area is zeroed after it and
    // before the entries are put in. The signature and the layout are then taken from the finished
    // sector, so that the disk's fields and its bytes agree.
    std::memset(src.Sector(0) + 446, 0, 64);
    auto put = [&](int i, uint8_t type, uint32_t start, uint32_t count) {
      uint8_t* e = src.Sector(0) + 446 + i * 16;
      e[4] = type;
      Put32(e + 8, start);
      Put32(e + 12, count);
    };
    put(0, 0x83, 63, 10000);
    put(1, 0x83, 20000, 10000);
    src.Sector(0)[510] = 0x55;
    src.Sector(0)[511] = 0xAA;
    src.diskSignature = Get32(src.Sector(0) + 440);
    src.layoutKind = kLayoutMbr;
    src.entryCount = 4;
    src.layout.assign(src.Sector(0) + 446, src.Sector(0) + 510);
    v1 = std::make_unique<clFunDrive>(&src, 63 * 512, 10000 * 512);
    v2 = std::make_unique<clFunDrive>(&src, 20000 * 512, 10000 * 512);
    // Detection has to come before the loop below, which copies each volume's Kind() into its
    // process.
    v1->DetectPartitionFs();
    v2->DetectPartitionFs();
    job.step = &root;
    job.source = std::make_unique<clCloneSourceDisk>(&src);
    job.target = std::make_unique<clCloneTargetDisk>();
    job.target->SetDisk(0, std::make_unique<ProcessFixture::MemDiskRef>(dst));
    // The new places differ from the source starts (63 and 20000) and do not overlap: the first
    // partition ends at 14096, the second at 26192 of 40000 sectors.
    uint64_t starts[2] = {4096, 16192};
    clFunDrive* vols[2] = {v1.get(), v2.get()};
    for (int i = 0; i < 2; ++i) {
      auto p = std::make_unique<clDriveCloneProcess>();
      p->owner = &job;
      p->step = std::make_unique<clStep>(&root);
      p->source = std::make_unique<clCloneSourceDrive>();
      p->source->canRead = true;
      p->source->disk = job.source.get();
      p->source->volume = vols[i];
      p->source->fsKind = vols[i]->Kind();
      p->source->partitionStart = vols[i]->ByteOffset() / 512;
      p->source->geometry.totalSectors = 10000;
      p->target = std::make_unique<clDiskDriveObject>(job.target.get());
      p->target->canRead = p->target->canWrite = true;
      p->target->partitionStart = starts[i];
      p->target->geometry.totalSectors = 10000;
      job.processes.push_back(std::move(p));
    }
    // The target layout: both partitions at their new places.
    job.target->layoutKind = kLayoutMbr;
    job.target->entryCount = 4;
    job.target->layout.assign(64, 0);
    for (int i = 0; i < 2; ++i) {
      // Type and length come from the source entry and just the start is replaced. The two
      // remaining entries stay zero, that is, empty.
      std::memcpy(job.target->layout.data() + i * 16, src.layout.data() + i * 16, 16);
      Put32(job.target->layout.data() + i * 16 + 8, static_cast<uint32_t>(starts[i]));
    }
  }
  CancellingDisk src;
  MemDisk dst;
  std::unique_ptr<clFunDrive> v1, v2;
  clStep root;
  // Last member, so destroyed first: its processes point at the volumes, the root step and the
  // disks above.
  clDiskCloneProcess job;
};

TEST_F(ProcessTest, RunCopiesPartitionsBootTrackAndLayout) {
  LogCapture log;
  RunFixture f;
  SetRunRootStep(&f.root);
  ASSERT_TRUE(f.job.Run()) << log.Dump();
  EXPECT_TRUE(log.Errors().empty()) << log.Dump();
  EXPECT_EQ(0, std::memcmp(f.dst.Sector(4096), f.src.Sector(63), 10000 * 512));
  EXPECT_EQ(0, std::memcmp(f.dst.Sector(16192), f.src.Sector(20000), 10000 * 512));
  EXPECT_EQ(0, std::memcmp(f.dst.Sector(1), f.src.Sector(1), 62 * 512));  // boot track
  EXPECT_EQ(f.dst.Sector(63)[0], 0);                                       // only 63 sectors
  EXPECT_EQ(Get32(f.dst.Sector(0) + 440), f.src.diskSignature);
  EXPECT_EQ(Get32(f.dst.Sector(0) + 446 + 8), 4096u);
  EXPECT_EQ(Get32(f.dst.Sector(0) + 446 + 16 + 8), 16192u);
  EXPECT_EQ(f.dst.endWriteCalls, 1);
  EXPECT_TRUE(f.dst.lastEndWriteSuccess);
  std::vector<std::string> lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "Clone Start");
  EXPECT_EQ(lines.back(), "Clone Stop");
  EXPECT_FLOAT_EQ(f.root.GetPercent(), 100.0f);
  SetRunRootStep(nullptr);
}

TEST_F(ProcessTest, BootTrackLengthFollowsTheFirstPartitionStart) {
  struct Case {
    uint32_t firstStart;
    uint64_t copied;
  } cases[] = {{63, 63}, {2048, 63}, {32, 32}, {2, 0}, {1, 0}};
  for (const auto& c : cases) {
    RunFixture f;
    // Byte 454 is the start field of the first entry (446 + 8). The patch goes to the sector on
    // the disk alone; the layout field still says 63, so this shows which of the two decides the
    // length.
    Put32(f.src.Sector(0) + 454, c.firstStart);
    // Comparing first bytes is enough because no source sector from 1 to 63 begins with 0xEE:
    // their first bytes are 5 + 7 * l modulo 256.
    std::fill(f.dst.data.begin(), f.dst.data.begin() + 64 * 512, 0xEE);
    ASSERT_TRUE(f.job.UpdateLoader());
    for (uint64_t l = 1; l < 64; ++l) {
      bool copied = l < c.copied;
      EXPECT_EQ(f.dst.Sector(l)[0] == f.src.Sector(l)[0], copied) << c.firstStart << " lba " << l;
    }
  }
}

TEST_F(ProcessTest, FailedLayoutDeletionWritesNothing) {
  LogCapture log;
  RunFixture f;
  // Deleting the old layout comes before the first write and before the start line, so a refusal
  // here leaves the target's sectors as they were.
  f.dst.deleteLayoutResult = 5;
  EXPECT_FALSE(f.job.Run());
  EXPECT_TRUE(f.dst.writes.empty());
  EXPECT_FALSE(log.Has("Clone Start"));
  EXPECT_TRUE(log.Has("** Delete Partition, Error(5) Access is denied."));
}

TEST_F(ProcessTest, CancelledRunWritesNoBootTrackNorLayout) {
  LogCapture log;
  RunFixture f;
  SetRunRootStep(&f.root);
  Aborted.store(true);  // the cancel arrives before the first chunk
  EXPECT_FALSE(f.job.Run());
  EXPECT_TRUE(log.Has("CopySectors Cancelled"));
  EXPECT_EQ(f.dst.setLayoutCalls, 0);
  EXPECT_EQ(Get32(f.dst.Sector(0) + 446 + 8), 0u);
  EXPECT_EQ(f.dst.Sector(1)[0], 0);  // no boot track
  // The end of writing is reported once for a cancelled run too; its argument carries the outcome.
  EXPECT_EQ(f.dst.endWriteCalls, 1);
  EXPECT_FALSE(f.dst.lastEndWriteSuccess);
  SetRunRootStep(nullptr);
}

TEST_F(ProcessTest, CancelledRunLeavesNoOldFileSystemWhereALaterPartitionGoes) {
  LogCapture log;
  RunFixture f;
  // The target held an old NTFS volume exactly where the second partition will start.
  uint8_t* old = f.dst.Sector(16192);
  for (uint32_t i = 0; i < 512; ++i) old[i] = static_cast<uint8_t>(0x30 + i % 64);
  std::memcpy(old + 3, "NTFS    ", 8);
  old[510] = 0x55;
  old[511] = 0xAA;
  // A marker in the sector after the old boot sector, to show that the clearing takes one sector
  // and not the whole area.
  std::memset(f.dst.Sector(16193), 0x77, 512);
  // This is sector 6149 of partition 1, inside its fourth chunk (6144 to 8191). The fifth chunk,
  // which begins at 8192 and is checked below, is not reached.
  f.src.cancelAtLba = 63 + 3 * 2048 + 5;  // the cancel arrives while partition 1 is copied
  SetRunRootStep(&f.root);
  EXPECT_FALSE(f.job.Run());
  EXPECT_TRUE(log.Has("CopySectors Cancelled"));
  // Partition 1 was copied in part, partition 2 not at all.
  EXPECT_EQ(0, std::memcmp(f.dst.Sector(4096 + 1), f.src.Sector(63 + 1), 2048 * 512));
  EXPECT_NE(0, std::memcmp(f.dst.Sector(4096 + 4 * 2048), f.src.Sector(63 + 4 * 2048), 512));
  EXPECT_EQ(f.dst.Sector(16193)[0], 0x77);
  // Yet no old boot sector is left where partition 2 begins.
  EXPECT_TRUE(std::all_of(old, old + 512, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(f.dst.setLayoutCalls, 0);
  EXPECT_FALSE(f.dst.lastEndWriteSuccess);
  SetRunRootStep(nullptr);
}

TEST_F(ProcessTest, FailedPartitionDoesNotStopTheOthersAndLosesItsBootSector) {
  LogCapture log;
  RunFixture f;
  f.src.failReadLbas.insert(63 + 5000);  // middle of partition 1
  // A source read error costs one partition, not the run: Run still succeeds, the other partition
  // is copied and the layout is written. The error is visible in the log alone, so a caller that
  // looks just at the result would miss it.
  ASSERT_TRUE(f.job.Run());
  EXPECT_FALSE(log.Errors().empty());
  EXPECT_EQ(f.dst.Sector(4096)[0], 0);  // first sector of the failed partition cleared again
  // Data copied before the failure stays in place; the bad sector is in the third chunk, and this
  // one came with the first.
  EXPECT_EQ(f.dst.Sector(4097)[0], f.src.Sector(64)[0]);
  EXPECT_EQ(0, std::memcmp(f.dst.Sector(16192), f.src.Sector(20000), 10000 * 512));
  EXPECT_EQ(f.dst.setLayoutCalls, 1);
  EXPECT_TRUE(f.dst.lastEndWriteSuccess);
}

TEST_F(ProcessTest, TargetWriteFailureFailsTheRunWithoutLayout) {
  LogCapture log;
  RunFixture f;
  // Sector 3000 of partition 1, in its second chunk. Unlike a read error, a target write error
  // ends the run, as the target is shared by all partitions.
  f.dst.failWriteLbas.insert(4096 + 3000);
  EXPECT_FALSE(f.job.Run());
  EXPECT_TRUE(log.Has("** Target Disk [0] Write fail"));
  EXPECT_EQ(f.dst.setLayoutCalls, 0);
  EXPECT_FALSE(f.dst.lastEndWriteSuccess);
  // The second partition was not started.
  EXPECT_EQ(f.dst.Sector(16193)[0], 0);
}

// Where the held writes put a piece: right after what is held when it follows and fits, at the
// start when nothing is held, nowhere otherwise.
TEST(HeldWrites, APieceIsPlacedOnlyWhereItFollowsAndFits) {
  struct Step {
    uint64_t lba, count;
    uint32_t bps;
    int64_t offset;  // bytes from the buffer's start, -1: refused
  };
  const Step steps[] = {
      {100, 8, 512, 0},           // nothing held: the start
      {108, 16, 512, 8 * 512},    // follows
      {200, 1, 512, -1},          // a gap
      {123, 1, 512, -1},          // overlaps the held sectors
      {124, 2024, 512, 24 * 512}, // fills the buffer to the last byte
      {2148, 1, 512, -1},         // follows but does not fit
  };
  HeldWrites h;
  for (const Step& s : steps) {
    // Place just proposes an address and Keep makes the piece count as held. A refused piece
    // therefore leaves the state alone, and the next step still continues from the last kept
    // sector.
    uint8_t* at = h.Place(s.lba, s.count, s.bps);
    if (s.offset < 0) {
      EXPECT_EQ(at, nullptr) << s.lba;
      continue;
    }
    ASSERT_NE(at, nullptr) << s.lba;
    EXPECT_EQ(at - h.Data(), s.offset) << s.lba;
    std::memset(at, static_cast<int>(s.lba), s.count * s.bps);
    h.Keep(s.lba, s.count, nullptr, 0);
  }
  EXPECT_EQ(h.Lba(), 100u);
  // 8 + 16 + 2024 = 2048 sectors of 512 bytes, exactly the capacity. The pieces follow each other
  // on disk but stay three separate records.
  EXPECT_EQ(h.Count(), HeldWrites::kCapacity / 512);
  ASSERT_EQ(h.Pieces().size(), 3u);
  EXPECT_EQ(h.OffsetOf(h.Pieces()[2], 512), 24u * 512);
  EXPECT_EQ(h.Data()[24 * 512], static_cast<uint8_t>(124));
  h.Clear();
  EXPECT_TRUE(h.Empty());
  EXPECT_EQ(h.Place(7, 2, 4096), h.Data());  // after a write, anywhere again
  // The limit is in bytes, not sectors: 256 sectors of 4096 bytes would just fill the buffer, 257
  // do not fit.
  EXPECT_EQ(h.Place(7, 257, 4096), nullptr);   // more than the buffer
  EXPECT_EQ(h.Place(7, 0, 512), nullptr);
  EXPECT_EQ(h.Place(7, 1, 256), nullptr);      // no such sector size
}

}  // namespace
}  // namespace korv
