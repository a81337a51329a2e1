// SPDX-License-Identifier: GPL-3.0-or-later
// The file filter in the screenshot harness: the source window over a made-up image source with
// a FAT16 partition and an unformatted one, the tree showing all three marks, and the busy state
// of a folder scan with its running total and the Cancel button.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/formselectors.h"
#include "tests/unit/fat_testvolume.h"
#include "ui/screenshotregistry.h"

namespace {

using namespace korv;
using namespace korv::app;
using test::FatTestVolume;

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A raw disk image: a labelled FAT16 partition with a few folders and a second, unformatted one.
bool WriteShotSource(const std::string& path) {
  const uint32_t fatStart = 2048, fatSectors = 40960, rawStart = fatStart + fatSectors, rawSectors = 8192;
  std::vector<uint8_t> disk(uint64_t(rawStart + rawSectors) * 512);
  auto entry = [&](int i, uint8_t type, uint32_t start, uint32_t count) {
    uint8_t* e = disk.data() + 446 + 16 * i;
    e[4] = type;
    Put32(e + 8, start);
    Put32(e + 12, count);
  };
  entry(0, 0x06, fatStart, fatSectors);
  entry(1, 0x83, rawStart, rawSectors);
  disk[510] = 0x55;
  disk[511] = 0xAA;
  test::FatSpec spec;
  spec.kind = test::FatKind::k16;
  spec.totalSectors = fatSectors;
  spec.hiddenSectors = fatStart;
  FatTestVolume v(spec);
  v.AddLabel("SYSTEM     ");
  using D = FatTestVolume::Dir;
  D docs = v.AddFolder(FatTestVolume::kRoot, u"Documents", test::ShortName("DOCUME~1"));
  v.AddFile(docs, u"Budget 2026.xlsx", test::ShortName("BUDGET~1.XLS"), test::Pattern(48000, 1));
  v.AddFile(docs, u"letter.docx", test::ShortName("LETTER~1.DOC"), test::Pattern(21000, 2));
  D videos = v.AddFolder(docs, u"Videos", test::ShortName("VIDEOS"));
  v.AddFile(videos, u"holiday.mp4", test::ShortName("HOLIDAY.MP4"), test::Pattern(900000, 3));
  D photos = v.AddFolder(docs, u"Photos", test::ShortName("PHOTOS"));
  v.AddFile(photos, u"IMG_0001.JPG", test::ShortName("IMG_0001.JPG"), test::Pattern(350000, 4));
  D prog = v.AddFolder(FatTestVolume::kRoot, u"Program Files", test::ShortName("PROGRA~1"));
  v.AddFile(prog, u"tool.exe", test::ShortName("TOOL.EXE"), test::Pattern(120000, 5));
  D users = v.AddFolder(FatTestVolume::kRoot, u"Users", test::ShortName("USERS"));
  v.AddFile(users, u"profile.dat", test::ShortName("PROFILE.DAT"), test::Pattern(64000, 6));
  v.AddFile(FatTestVolume::kRoot, u"readme.txt", test::ShortName("README.TXT"), test::Pattern(1200, 7));
  v.AddFile(FatTestVolume::kRoot, u"boot.ini", test::ShortName("BOOT.INI"), test::Pattern(300, 8));
  std::copy(v.image.begin(), v.image.end(), disk.begin() + uint64_t(fatStart) * 512);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(disk.data()), std::streamsize(disk.size()));
  return bool(out);
}

void WaitIdle(FileFilter& f) {
  QElapsedTimer t;
  t.start();
  while (f.Busy() && t.elapsed() < 20000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FolderItem* ChildNamed(FolderItem& parent, const std::u16string& name) {
  for (auto& c : parent.children)
    if (c->name == name) return c.get();
  return nullptr;
}

void Open(FileFilter& f, FolderItem* item) {
  if (!item || !item->node) return;
  static_cast<QTreeWidgetItem*>(item->node)->setExpanded(true);
  WaitIdle(f);
}

}  // namespace

KORV_SCREENSHOTS(file_filter) {
  QTemporaryDir dir;
  std::string path = QDir(dir.path()).filePath(QStringLiteral("source.img")).toStdString();
  if (!dir.isValid() || !WriteShotSource(path)) return;
  clFunDiskList disks;
  SelectionEnvironment env;
  env.freeBytes = [](const std::string&) { return uint64_t(800) << 30; };
  SelectionController sel(disks, env);
  sel.SelectSourceImage(path);
  sel.SetInitialised();
  FormSourceSelector w(sel, {}, {});
  w.ApplyTexts();
  w.Fill();
  FileFilter& f = *w.Filter();
  WaitIdle(f);
  if (f.Model().Roots().empty()) return;
  RootItem& root = *f.Model().Roots()[0];
  Open(f, &root);
  FolderItem* docs = ChildNamed(root, u"Documents");
  Open(f, docs);
  // Leave out one folder (Documents and the partition become partly kept) and one file.
  if (FolderItem* videos = docs ? ChildNamed(*docs, u"Videos") : nullptr) {
    f.Click(*videos);
    WaitIdle(f);
  }
  if (FolderItem* boot = ChildNamed(root, u"boot.ini")) {
    f.Click(*boot);
    WaitIdle(f);
  }
  ctx.Save(&w, QStringLiteral("filter-marks"));

  // The busy state: a scan of Program Files held after its reading, so the running total shows.
  FolderItem* prog = ChildNamed(root, u"Program Files");
  if (prog) {
    std::atomic<bool> release{false};
    std::atomic<bool> scanned{false};
    f.afterWork = [&] {
      scanned = true;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    f.Click(*prog);
    while (!scanned.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    f.afterWork = nullptr;
    for (int i = 0; i < 3; ++i) f.Tick();
    ctx.Save(&w, QStringLiteral("filter-busy"));
    release = true;
    WaitIdle(f);
  }
  w.hide();
}
