// SPDX-License-Identifier: GPL-3.0-or-later
// The file filter on a raw disk image holding a FAT16 and an NTFS partition built in memory:
// lazy listing, the leave-out rules, clicks -> marks, the byte counts of both modes, the excluded
// paths in the command line's form, the data size against the command line's rule, the busy state
// and a cancel during a scan.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "app/filefilter.h"
#include "app/formselectors.h"
#include "devices/diskpolicy.h"
#include "devices/sourcedisk.h"
#include "engine/layout.h"
#include "platform/utf16.h"
#include "tests/support/memdisk.h"
#include "tests/unit/fat_testvolume.h"
#include "tests/unit/ntfs_testvolume.h"
#include "app/appscale.h"
#include "ui/winmsglistutil.h"
#include "ui/uistyle.h"

namespace korv::app {
namespace {

using test::FatTestVolume;
using test::NtfsTestVolume;

// Exercises the file filter from image to selection. SourceImage() writes a partitioned disk that
// the filter reads on a worker, while WaitIdle() keeps this thread's events running until the job
// ends. The filter then reports size, excluded paths and skipped partitions through onDataSize,
// and the fixture stores them for comparison. Expected sizes come from CommandLineDataSize(),
// which opens the same image without using the filter. The last two tests leave the fixture out:
// one merges hand-made listings into the model, the other drives the source window and its
// selection.
constexpr uint64_t kFatStart = 2048, kFatSectors = 20480;
// The NTFS partition starts right behind the FAT one, at sector 2048 + 20480 = 22528. Its 131072
// sectors of 512 bytes make 64 MiB, the "64M" expected in the root's text.
constexpr uint64_t kNtfsStart = kFatStart + kFatSectors, kNtfsSectors = 131072;

// Stores the low byte first, as the partition table requires, whatever the host's byte order:
// 20480 (0x5000) becomes 00 50 00 00.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Fixes the language and the scale, because the tests compare literal English texts and exact
// pixel rectangles.
void LoadTexts() {
  ui::MsgTables().CreateLanguageTables(ui::LanguageResources("korvanthel"), "ENG");
  ui::SelectLanguage("ENG");
  SetUiScale(1.0);
}

// Writes the source disk once per test program and returns its path.
const std::string& SourceImage() {
  // The path doubles as the "already built" flag and is set only near the end. Being static, it
  // can also be used by the exit handler, whose lambda captures nothing.
  static std::string path;
  if (!path.empty()) return path;
  test::MemDisk disk(kNtfsStart + kNtfsSectors + 64);
  uint8_t* mbr = disk.Sector(0);
  auto entry = [&](int i, uint8_t type, uint32_t start, uint32_t count) {
    // The four table entries of an MBR start at byte 446 and take 16 bytes each, so entry 1 is at
    // 462. Type, first sector and sector count are at offsets 4, 8 and 12; the other fields stay
    // zero.
    uint8_t* e = mbr + 446 + 16 * i;
    e[4] = type;
    Put32(e + 8, start);
    Put32(e + 12, count);
  };
  entry(0, 0x06, kFatStart, kFatSectors);
  entry(1, 0x07, kNtfsStart, kNtfsSectors);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;

  test::FatSpec spec;
  spec.kind = test::FatKind::k16;
  spec.totalSectors = kFatSectors;
  spec.hiddenSectors = kFatStart;
  FatTestVolume fat(spec);
  fat.AddLabel("KORVFAT    ");
  FatTestVolume::Dir docs = fat.AddFolder(FatTestVolume::kRoot, u"Documents", test::ShortName("DOCUME~1"));
  fat.AddFile(docs, u"a.txt", test::ShortName("A.TXT"), test::Pattern(3000, 1));
  // The capital B matters: a plain character sort would put "B.txt" before "a.txt", so the order
  // expected later shows that case is ignored.
  fat.AddFile(docs, u"B.txt", test::ShortName("B.TXT"), test::Pattern(5000, 2));
  FatTestVolume::Dir sub = fat.AddFolder(docs, u"Sub", test::ShortName("SUB"));
  // Brings Documents to 3000 + 5000 + 7000 = 15000 bytes, a total that can only be reached by
  // scanning the subfolder as well.
  fat.AddFile(sub, u"c.bin", test::ShortName("C.BIN"), test::Pattern(7000, 3));
  fat.AddFile(FatTestVolume::kRoot, u"readme.txt", test::ShortName("README.TXT"), test::Pattern(100, 4));
  FatTestVolume::Dir pics = fat.AddFolder(FatTestVolume::kRoot, u"pictures", test::ShortName("PICTURES"));
  fat.AddFile(pics, u"p.jpg", test::ShortName("P.JPG"), test::Pattern(11000, 5));
  // Always left out, so never listed.
  fat.AddFolder(FatTestVolume::kRoot, u"$RECYCLE.BIN", test::ShortName("$RECYCLE.BIN"));
  fat.AddFile(FatTestVolume::kRoot, u"pagefile.sys", test::ShortName("PAGEFILE.SYS"), test::Pattern(2000, 6));
  std::copy(fat.image.begin(), fat.image.end(), disk.data.begin() + kFatStart * 512);

  NtfsTestVolume ntfs(kNtfsSectors);
  ntfs.SetLabel(u"");
  uint32_t data = ntfs.Folder(NtfsTestVolume::kRoot, u"Data");
  ntfs.File(data, u"d1.bin", test::Pattern(12 << 20, 7));  // large enough to move the estimate
  uint32_t users = ntfs.Folder(NtfsTestVolume::kRoot, u"Users");
  ntfs.File(users, u"u.txt", test::Pattern(4000, 8));
  ntfs.Write(disk, kNtfsStart);

  // One file per process: ctest runs the cases of this program side by side.
  path = testing::TempDir() + "korv_filter_source_" + std::to_string(getpid()) + ".img";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(disk.data.data()), std::streamsize(disk.data.size()));
  // Registered after the static string exists, so at exit the handler runs before the string is
  // destroyed and can still read the path.
  std::atexit([] { std::remove(path.c_str()); });
  return path;
}

// Handles events between short sleeps, so timers and calls queued for this thread proceed while
// the worker is busy. Returns false when the job is still running after the time limit.
bool WaitIdle(FileFilter& f, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (f.Busy() && t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return !f.Busy();
}

// The command line's rule: partitions skipped and paths added to the records, RequiredTargetSize.
uint64_t CommandLineDataSize(const std::vector<std::string>& excludes, const std::vector<int>& skips) {
  // The image is opened anew on each call, so marks and excluded paths from an earlier call cannot
  // affect the sum.
  SourceDisk sd;
  EXPECT_EQ(OpenSourceDisk(SourceImage(), sd), 0);
  auto drives = BuildPartitionList(*sd.disk);
  for (int n : skips) drives[n - 1]->SetSelection(true, kMarkExcluded);
  for (const auto& e : excludes) {
    // Splits at the first colon: "2:\Data\" selects drives[1], as partition numbers start at 1,
    // and passes on "\Data\".
    size_t colon = e.find(':');
    drives[std::stoi(e.substr(0, colon)) - 1]->AddExcludedPath(Utf8ToUtf16(e.substr(colon + 1)));
  }
  uint64_t required = 0;
  for (auto& d : drives)
    if (d->Mark() != kMarkExcluded) required += d->MinimumCopySize();
  // The extra 8 MiB is added once for the whole disk, not per partition, and not at all when
  // nothing is left to copy: with each partition skipped the result is 0.
  return required ? required + 0x800000 : 0;
}

struct FilterFixture : ::testing::Test {
  QWidget host;
  // Declared after host because it takes the host's address: members are built in order and
  // destroyed in reverse, so the host outlives the filter.
  FileFilter filter{&host, QRect(0, 0, 671, 351), QRect(0, 360, 754, 26)};
  uint64_t dataSize = 0;
  int dataSizeCalls = 0;
  std::vector<std::string> excludes;
  std::vector<int> skips;

  void SetUp() override {
    LoadTexts();
    host.resize(754, 400);
    // Must be set before BuildRoots(), since building the roots already reports a size once; the
    // first test counts that call.
    filter.onDataSize = [this](uint64_t size, std::vector<std::string> e, std::vector<int> s) {
      dataSize = size;
      excludes = std::move(e);
      skips = std::move(s);
      ++dataSizeCalls;
    };
    filter.BuildRoots(SourceImage());
    ASSERT_TRUE(WaitIdle(filter));
    // Root() indexes without a check, so the number of partitions is settled here; a fatal failure
    // in SetUp() keeps the test body from running.
    ASSERT_EQ(filter.Model().Roots().size(), 2u);
  }
  // Takes the partition number, counted from 1 as in the "1:\path" form of the excludes.
  RootItem& Root(int n) { return *filter.Model().Roots()[n - 1]; }
  // Opens the node of an item (listing it on the worker when needed).
  void Open(FolderItem& item) {
    auto* node = static_cast<QTreeWidgetItem*>(item.node);
    // Collapsing a folder drops the nodes of its children, so a parent must be open before one of
    // its items can be opened.
    ASSERT_NE(node, nullptr);
    node->setExpanded(true);
    ASSERT_TRUE(WaitIdle(filter));
  }
  FolderItem& Child(FolderItem& parent, const char16_t* name) {
    // The children are held through pointers, so a returned reference stays good when the list
    // grows. If the name is missing, the failure is recorded and the parent stands in, as a
    // reference must refer to something.
    for (auto& c : parent.children)
      if (EqualsNoCase(c->name, name)) return *c;
    ADD_FAILURE() << "no child " << Utf16ToUtf8(name);
    return parent;
  }
  std::vector<std::string> Names(const FolderItem& item) {
    std::vector<std::string> out;
    for (auto& c : item.children) out.push_back(Utf16ToUtf8(c->name));
    return out;
  }
  void Click(FolderItem& item) {
    filter.Click(item);
    ASSERT_TRUE(WaitIdle(filter));
  }
};

TEST_F(FilterFixture, RootsAreThePartitionsAndOpenOneLevelAtATime) {
  EXPECT_EQ(Root(1).kind, kFsFat16);
  EXPECT_EQ(Root(2).kind, kFsNtfs);
  EXPECT_EQ(FileFilter::NodeText(Root(1)), QStringLiteral("KORVFAT"));
  EXPECT_EQ(FileFilter::NodeText(Root(2)), QStringLiteral("Hidden Partition (64M)"));
  // No label: "Hidden Partition" with the size.
  EXPECT_EQ(FileFilter::NodeText(Root(2)),
            QStringLiteral("%1 (%2)").arg(ui::Msg(20072), QString::fromStdString(SizeText(kNtfsSectors * 512))));
  EXPECT_EQ(filter.Tree()->topLevelItemCount(), 2);
  EXPECT_EQ(Root(1).mark, kFilterKept);
  EXPECT_FALSE(Root(1).listed);
  // A fresh source counts as the command line counts it with nothing left out.
  EXPECT_EQ(dataSizeCalls, 1);
  EXPECT_EQ(dataSize, CommandLineDataSize({}, {}));

  Open(Root(1));
  // Folders first, names without regard to case; recycle bin and page file never listed.
  EXPECT_EQ(Names(Root(1)), (std::vector<std::string>{"Documents", "pictures", "readme.txt"}));
  EXPECT_TRUE(Root(1).listed);
  FolderItem& docs = Child(Root(1), u"Documents");
  EXPECT_FALSE(docs.listed);
  // Opening the root listed its direct entries only; Documents is known by name, but its own
  // contents have not been read yet.
  EXPECT_TRUE(docs.children.empty());
  auto* docsNode = static_cast<QTreeWidgetItem*>(docs.node);
  ASSERT_NE(docsNode, nullptr);
  // Without this policy Qt draws no expander for a node that has no children, and a folder not yet
  // listed could not be opened with the mouse.
  EXPECT_EQ(docsNode->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
  EXPECT_FALSE(docsNode->flags() & Qt::ItemIsUserCheckable);
  Open(docs);
  EXPECT_EQ(Names(docs), (std::vector<std::string>{"Sub", "a.txt", "B.txt"}));
  EXPECT_EQ(Child(docs, u"B.txt").size, 5000u);
  EXPECT_EQ(docsNode->childCount(), 3);
  // Collapsing drops the nodes, the items stay.
  docsNode->setExpanded(false);
  EXPECT_EQ(docsNode->childCount(), 0);
  EXPECT_EQ(Child(docs, u"a.txt").node, nullptr);
  // The items carry the marks, so keeping them means that collapsing a folder loses no choice.
  EXPECT_EQ(docs.children.size(), 3u);

  Open(Root(2));
  EXPECT_EQ(Names(Root(2)), (std::vector<std::string>{"Data", "Users"}));
}

TEST_F(FilterFixture, ClicksMarksCountsPathsAndDataSize) {
  Open(Root(1));
  Open(Root(2));
  FolderItem& docs = Child(Root(1), u"Documents");
  FolderItem& readme = Child(Root(1), u"readme.txt");
  FolderItem& pics = Child(Root(1), u"pictures");
  FolderItem& data = Child(Root(2), u"Data");

  struct Step {
    const char* what;
    FolderItem* click;
    // In numbers, 1 is left out, 2 is kept and 3 is partly kept.
    std::vector<uint8_t> marks;  // root 1, Documents, readme, pictures, root 2, Data
    bool inclusion;              // root 1's mode
    // Only one of the two counts is in use at a time. Normally the bytes left out are summed; once
    // the whole partition was left out, the bytes taken back are summed instead, until everything
    // is kept again.
    uint64_t excludedBytes, includedBytes;  // root 1's counts
    std::vector<std::string> excludes;
    std::vector<int> skips;
  };
  // The rows form one sequence, each starting from the marks the previous row left, so they cannot
  // be reordered or run singly. In the inclusion rows, taking back pictures gives 11000 bytes and
  // Documents adds 15000, hence 26000. The paths still name what is left out, while a partition
  // left out whole appears as a skip without any paths.
  const std::vector<Step> steps = {
      {"exclude a folder: it is scanned whole", &docs, {3, 1, 2, 2, 2, 2}, false, 15000, 0, {"1:\\Documents\\"}, {}},
      {"include it again", &docs, {2, 2, 2, 2, 2, 2}, false, 0, 0, {}, {}},
      {"exclude a file", &readme, {3, 2, 1, 2, 2, 2}, false, 100, 0, {"1:\\readme.txt"}, {}},
      {"partly kept root: a click leaves the partition out", &Root(1), {1, 1, 1, 1, 2, 2}, true, 0, 0, {}, {1}},
      {"keep one folder of an excluded partition", &pics, {3, 1, 1, 2, 2, 2}, true, 0, 11000,
       {"1:\\Documents\\", "1:\\readme.txt"}, {}},
      {"keep another", &docs, {3, 2, 1, 2, 2, 2}, true, 0, 26000, {"1:\\readme.txt"}, {}},
      {"everything kept again: inclusion mode ends, counts cleared", &readme, {2, 2, 2, 2, 2, 2}, false, 0, 0, {}, {}},
      {"a folder of the NTFS partition", &data, {2, 2, 2, 2, 3, 1}, false, 0, 0, {"2:\\Data\\"}, {}},
      {"both partitions left out", &Root(2), {2, 2, 2, 2, 1, 1}, false, 0, 0, {}, {2}},
  };
  std::vector<uint64_t> sizes;
  for (const Step& s : steps) {
    // All rows share the same assertions, so the row's text is what tells a failure of one from
    // another.
    SCOPED_TRACE(s.what);
    int calls = dataSizeCalls;
    Click(*s.click);
    std::vector<uint8_t> marks = {Root(1).mark, docs.mark, readme.mark, pics.mark, Root(2).mark, data.mark};
    EXPECT_EQ(marks, s.marks);
    EXPECT_EQ(Root(1).inclusionMode, s.inclusion);
    EXPECT_EQ(Root(1).excludedBytes, s.excludedBytes);
    EXPECT_EQ(Root(1).includedBytes, s.includedBytes);
    EXPECT_EQ(excludes, s.excludes);
    EXPECT_EQ(skips, s.skips);
    // One click gives exactly one report, even when it changes the marks of a whole partition.
    EXPECT_EQ(dataSizeCalls, calls + 1);
    // The expected size is computed from the row's own lists, not from the reported ones, so a
    // wrong report cannot confirm itself.
    EXPECT_EQ(dataSize, CommandLineDataSize(s.excludes, s.skips));
    sizes.push_back(dataSize);
  }
  // Leaving out the NTFS folder's 12 MiB file lowers the estimate; leaving out a partition more so.
  ASSERT_EQ(sizes.size(), steps.size());
  // The index is that of the row: 6 has everything kept and 7 leaves out Data; 2 leaves out only
  // readme.txt and 3 the whole first partition.
  EXPECT_LT(sizes[7], sizes[6]);
  EXPECT_LT(sizes[3], sizes[2]);
  // Marks reached the items below the scanned folder too.
  EXPECT_EQ(Child(Child(docs, u"Sub"), u"c.bin").mark, kFilterKept);
}

TEST_F(FilterFixture, MouseClickOnTheStatePictureFollowsTheMarkCycle) {
  host.show();
  Open(Root(1));
  FolderItem& readme = Child(Root(1), u"readme.txt");
  auto click = [&](FolderItem& item) {
    auto* node = static_cast<QTreeWidgetItem*>(item.node);
    // Sends a real mouse event to the viewport, so the tree's own hit test is covered too; the
    // fixture's Click() calls the filter directly and bypasses it.
    QTest::mouseClick(filter.Tree()->viewport(), Qt::LeftButton, {}, filter.Tree()->StateRectOf(node).center());
    ASSERT_TRUE(WaitIdle(filter));
  };
  click(readme);  // 2 -> 1
  EXPECT_EQ(readme.mark, kFilterOut);
  EXPECT_EQ(Root(1).mark, kFilterPartly);
  click(Root(1));  // 3 -> 1 (Qt's tristate cycle would have made it 2)
  EXPECT_EQ(Root(1).mark, kFilterOut);
  click(Root(1));  // 1 -> 2
  EXPECT_EQ(Root(1).mark, kFilterKept);
  EXPECT_EQ(readme.mark, kFilterKept);
  // A click on the text selects only.
  auto* node = static_cast<QTreeWidgetItem*>(readme.node);
  QTest::mouseClick(filter.Tree()->viewport(), Qt::LeftButton, {}, filter.Tree()->visualItemRect(node).center() + QPoint(30, 0));
  EXPECT_FALSE(filter.Busy());
  EXPECT_EQ(readme.mark, kFilterKept);
}

TEST_F(FilterFixture, CancelDuringAScanKeepsTheOldMark) {
  Open(Root(1));
  FolderItem& docs = Child(Root(1), u"Documents");
  std::atomic<bool> release{false};
  // Holds the worker before it reads anything, so the busy state can be examined without a race.
  // The flag is atomic because this thread sets it while the worker polls it.
  filter.beforeWork = [&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  int calls = dataSizeCalls;
  filter.Click(docs);
  EXPECT_TRUE(filter.Busy());
  EXPECT_FALSE(filter.Tree()->isEnabled());
  EXPECT_TRUE(filter.BusyTimer()->isActive());
  EXPECT_EQ(filter.BusyTimer()->interval(), 100);
  EXPECT_EQ(filter.ShownMark(docs), kFilterOut);  // the picture follows the click at once
  // Cancel has to come before the release; the other way round, the worker could finish the scan
  // first and the new mark would be applied.
  filter.Cancel();
  release = true;
  ASSERT_TRUE(WaitIdle(filter));
  filter.beforeWork = nullptr;
  EXPECT_EQ(docs.mark, kFilterKept);
  EXPECT_EQ(filter.ShownMark(docs), kFilterKept);
  EXPECT_EQ(Root(1).mark, kFilterKept);
  EXPECT_TRUE(filter.Tree()->isEnabled());
  EXPECT_FALSE(filter.BusyImage()->isVisible());
  EXPECT_EQ(dataSizeCalls, calls);  // nothing changed, nothing recounted
  EXPECT_EQ(static_cast<QTreeWidgetItem*>(docs.node)->text(0), QStringLiteral("Documents"));
  // The same click without cancel goes through.
  Click(docs);
  EXPECT_EQ(docs.mark, kFilterOut);
  EXPECT_EQ(excludes, (std::vector<std::string>{"1:\\Documents\\"}));
}

TEST_F(FilterFixture, BusyTicksShowTheRunningTotalAndAnimate) {
  Open(Root(1));
  FolderItem& docs = Child(Root(1), u"Documents");
  std::atomic<bool> release{false};
  std::atomic<bool> scanned{false};
  // Holds the worker after the scan instead of before it, so the running total is complete while
  // the result has not been applied yet.
  filter.afterWork = [&] {
    scanned = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  filter.Click(docs);
  while (!scanned.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  filter.afterWork = nullptr;
  // From here until the release no events are processed, so the busy timer cannot fire and the
  // frame moves only through the explicit Tick() calls.
  int frame = filter.BusyFrameIndex();
  filter.Tick();
  EXPECT_EQ(filter.BusyFrameIndex(), (frame + 1) % 8);
  // Three files (15,000 bytes) and one folder.
  EXPECT_EQ(static_cast<QTreeWidgetItem*>(docs.node)->text(0), QStringLiteral("Documents (15,001 Bytes)"));
  // Eight ticks are one full round of the animation: starting at frame 0, they pass 1 to 7 and end
  // at 0 again.
  for (int i = 0; i < 8; ++i) filter.Tick();
  EXPECT_EQ(filter.BusyFrameIndex(), (frame + 1) % 8);
  release = true;
  ASSERT_TRUE(WaitIdle(filter));
  EXPECT_EQ(static_cast<QTreeWidgetItem*>(docs.node)->text(0), QStringLiteral("Documents"));
  EXPECT_EQ(docs.mark, kFilterOut);
}

TEST_F(FilterFixture, ClosingDuringAScanStopsItAndKeepsTheMark) {
  Open(Root(1));
  FolderItem& docs = Child(Root(1), u"Documents");
  // The worker waits a little before reading, so the close lands while the scan is pending.
  filter.beforeWork = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
  filter.Click(docs);
  ASSERT_TRUE(filter.Busy());
  filter.Abort();
  filter.beforeWork = nullptr;
  // Checked without running the event loop: unlike Cancel(), which lets the job wind down, Abort()
  // has to leave the filter idle when it returns.
  EXPECT_FALSE(filter.Busy());
  EXPECT_EQ(docs.mark, kFilterKept);
  EXPECT_EQ(filter.ShownMark(docs), kFilterKept);
  // Nothing of the stopped scan arrives later.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(docs.mark, kFilterKept);
  EXPECT_TRUE(excludes.empty());
}

TEST(FilterModel, NewItemsInheritAFullMarkAndUnreadableFoldersStayUnlisted) {
  FileFilterModel model;
  RootItem& root = model.AddRoot(1, kFsFat16, 1 << 20, u"", nullptr);
  Listing l;
  Listing::Entry dir;
  dir.folder = true;
  dir.entry.name = u"x";
  dir.entry.folder = true;
  dir.sub = std::make_unique<Listing>();
  // The sub-listing exists but carries an error, so the merge must still add the folder by name
  // without treating it as an empty, listed one.
  dir.sub->error = 5;  // could not be read
  l.entries.push_back(std::move(dir));
  Listing::Entry file;
  file.entry.name = u"f";
  file.entry.size = 10;
  l.entries.push_back(std::move(file));
  // Set before the merge, because new children take their mark from the parent at the moment they
  // are added.
  root.mark = kFilterOut;
  FileFilterModel::Merge(root, l);
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[0]->mark, kFilterOut);
  EXPECT_FALSE(root.children[0]->listed);
  EXPECT_TRUE(root.listed);
  // A partly kept parent hands out "kept".
  root.mark = kFilterPartly;
  Listing more;
  Listing::Entry g;
  g.entry.name = u"g";
  more.entries.push_back(std::move(g));
  // A merge adds to what is there: this listing names only g, yet x and f stay, as the count at
  // the end of the test confirms.
  FileFilterModel::Merge(root, more);
  EXPECT_EQ(root.children.back()->name, u"g");
  EXPECT_EQ(root.children.back()->mark, kFilterKept);
  // A name listed again with another kind replaces the old item.
  Listing again;
  Listing::Entry xfile;
  xfile.entry.name = u"X";
  xfile.entry.size = 7;
  again.entries.push_back(std::move(xfile));
  std::vector<std::u16string> dropped;
  // The callback still sees the old item, so its name is copied here. Names match without regard
  // to case: the file "X" replaces the folder "x", and with f and g three items remain.
  FileFilterModel::Merge(root, again, [&](FolderItem& gone) { dropped.push_back(gone.name); });
  EXPECT_EQ(dropped, std::vector<std::u16string>{u"x"});
  EXPECT_EQ(root.children.size(), 3u);
  for (auto& c : root.children) EXPECT_FALSE(c->isFolder) << Utf16ToUtf8(c->name);
}

TEST(FilterWindow, SourceWindowHostsTheTreeAndFeedsTheSelection) {
  LoadTexts();
  clFunDiskList disks;
  SelectionController sel(disks, {});
  sel.SetInitialised();
  sel.SelectSourceImage(SourceImage());
  FormSourceSelector w(sel, {}, {});
  w.ApplyTexts();
  w.Fill();
  FileFilter& f = *w.Filter();
  EXPECT_TRUE(f.Busy());
  // The window itself is never shown, so isVisible() would be false for both buttons;
  // isVisibleTo() tells whether they would appear with it.
  EXPECT_TRUE(w.CancelButton()->isVisibleTo(&w));
  EXPECT_FALSE(w.OkButton()->isVisibleTo(&w));
  ASSERT_TRUE(WaitIdle(f));
  EXPECT_FALSE(w.CancelButton()->isVisibleTo(&w));
  EXPECT_TRUE(w.OkButton()->isVisibleTo(&w));
  EXPECT_EQ(f.Tree()->geometry(), QRect(41, 143, 671, 351));
  EXPECT_EQ(f.Tree()->topLevelItemCount(), 2);
  EXPECT_TRUE(sel.FilterSized());
  EXPECT_EQ(sel.DataSize(), CommandLineDataSize({}, {}));
  // A background estimate that finishes later does not overwrite the filter's count.
  sel.SetDataSize(1, true);
  EXPECT_EQ(sel.DataSize(), CommandLineDataSize({}, {}));

  // This reference is used again after the window closes, which works because closing removes the
  // tree nodes but keeps the model's items.
  RootItem& r1 = *f.Model().Roots()[0];
  static_cast<QTreeWidgetItem*>(r1.node)->setExpanded(true);
  ASSERT_TRUE(WaitIdle(f));
  FolderItem* pics = nullptr;
  for (auto& c : r1.children)
    if (c->name == u"pictures") pics = c.get();
  ASSERT_NE(pics, nullptr);
  f.Click(*pics);
  ASSERT_TRUE(WaitIdle(f));
  EXPECT_EQ(sel.Group().excludes, (std::vector<std::string>{"1:\\pictures\\"}));
  EXPECT_EQ(sel.DataSize(), CommandLineDataSize({"1:\\pictures\\"}, {}));
  EXPECT_TRUE(w.SourceSizeValue()->text().startsWith(QStringLiteral("=  ")));

  // Closing empties the tree; opening again with the same source keeps the marks.
  w.done(QDialog::Accepted);
  EXPECT_EQ(f.Tree()->topLevelItemCount(), 0);
  EXPECT_EQ(r1.node, nullptr);
  w.Fill();
  // The same source is not read again: the tree is refilled from the items still in the model, so
  // no job starts.
  EXPECT_FALSE(f.Busy());
  EXPECT_EQ(f.Tree()->topLevelItemCount(), 2);
  EXPECT_EQ(f.Model().Roots()[0]->mark, kFilterPartly);

  // A source change forgets the selection.
  sel.ClearSource();
  EXPECT_TRUE(sel.Group().excludes.empty());
  EXPECT_FALSE(sel.FilterSized());
  sel.SelectSourceImage(SourceImage());
  w.Fill();
  ASSERT_TRUE(WaitIdle(f));
  // The root is fetched anew instead of through r1, because choosing a source again, even with the
  // same path, starts over with fresh marks.
  EXPECT_EQ(f.Model().Roots()[0]->mark, kFilterKept);
  EXPECT_TRUE(sel.Group().excludes.empty());
}

}  // namespace
}  // namespace korv::app
