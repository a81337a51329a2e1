// SPDX-License-Identifier: GPL-3.0-or-later
// Test driver for the NTFS integration tests: reads a volume image with the engine's NTFS reader
// and copies one partition image onto another with the NTFS strategy (no partition table).
//   ntfsprobe space IMAGE                 prints "total free used" in bytes
//   ntfsprobe list IMAGE PATH             prints "name<TAB>size<TAB>attributes" per entry
//   ntfsprobe hive IMAGE                  prints 1 when \Windows\System32\Config\System exists
//   ntfsprobe clone SOURCE TARGET [--exclude PATH]...
//                                         copies SOURCE (a whole NTFS volume) onto TARGET (a file
//                                         whose size is the target partition); log lines go to
//                                         stderr; exit 0 without error lines, 1 with
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/clfundrive.h"
#include "engine/clclonesourcedisk.h"
#include "engine/cldrivecloneprocess.h"
#include "engine/clwindiskobject.h"
#include "engine/ntfs/ntfsvolumereader.h"
#include "engine/ntfs/windowshive.h"
#include "platform/logfileutil.h"
#include "platform/utf16.h"

using namespace korv;

namespace {

class FileView : public clCustomDriveObject {
 public:
  explicit FileView(clWinDiskObject& disk) : disk_(disk) { canRead = true; }
  int ReadSectors(void* buffer, uint64_t lba, uint64_t count) override { return disk_.ReadSectors(buffer, lba, count); }

 private:
  clWinDiskObject& disk_;
};

int Usage() {
  std::fprintf(stderr, "usage: ntfsprobe space|list|hive|clone ...\n");
  return 2;
}

int Clone(int argc, char** argv) {
  clWinDiskObject source, target;
  if (source.Open(argv[2], false) != 0 || target.Open(argv[3], true) != 0) {
    std::fprintf(stderr, "cannot open the images\n");
    return 2;
  }
  std::vector<std::u16string> excluded;
  for (int i = 4; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--exclude") == 0) excluded.push_back(Utf8ToUtf16(argv[i + 1]));
  SetLogObserver([](const std::u16string& line, bool) { std::fprintf(stderr, "%s\n", Utf16ToUtf8(line).c_str()); });
  ErrorCount = 0;
  clCloneSourceDisk proxy(&source);
  clFunDrive volume(&source, 0, source.CapacityBytes());
  clStep root;
  SetRunRootStep(&root);
  clDriveCloneProcess p;
  p.step = std::make_unique<clStep>(&root);
  p.source = std::make_unique<clCloneSourceDrive>();
  p.source->canRead = true;
  p.source->disk = &proxy;
  p.source->volume = &volume;
  p.source->geometry.bytesPerSector = source.bytesPerSector;
  p.source->geometry.totalSectors = source.totalSectors;
  p.target = std::make_unique<clDiskDriveObject>(&target);
  p.target->canRead = p.target->canWrite = true;
  p.target->geometry.bytesPerSector = target.bytesPerSector;
  p.target->geometry.totalSectors = target.totalSectors;
  p.leaveOutList = excluded;
  std::unique_ptr<clCustomDriveClone> strategy = CreateDriveClone(&p);
  if (!strategy) {
    std::fprintf(stderr, "no strategy\n");
    return 1;
  }
  int r = strategy->Clone();
  target.EndWrite(r == 0);
  SetRunRootStep(nullptr);
  SetLogObserver(nullptr);
  std::fprintf(stderr, "result %d, error lines %d\n", r, ErrorCount.load());
  return r == 0 && ErrorCount == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  if (command == "clone") return argc >= 4 ? Clone(argc, argv) : Usage();
  clWinDiskObject disk;
  if (disk.Open(argv[2], false) != 0) return 2;
  FileView view(disk);
  view.geometry.bytesPerSector = disk.bytesPerSector;
  if (command == "hive") {
    std::printf("%d\n", VolumeHoldsWindowsHive(view) ? 1 : 0);
    return 0;
  }
  int error = 0;
  std::unique_ptr<clVolumeReader> reader = NewNtfsVolumeReader(view, error);
  if (!reader) {
    std::fprintf(stderr, "open fail %d\n", error);
    return 1;
  }
  if (command == "space") {
    uint64_t total = 0, free = 0;
    error = reader->GetSpace(total, free);
    if (error != 0) return 1;
    std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(total), static_cast<unsigned long long>(free),
                static_cast<unsigned long long>(total - free));
    return 0;
  }
  if (command == "list" && argc >= 4) {
    std::vector<VolumeDirItem> items;
    error = reader->ListFolder(Utf8ToUtf16(argv[3]), items);
    if (error != 0) {
      std::fprintf(stderr, "list fail %d\n", error);
      return 1;
    }
    for (const VolumeDirItem& it : items)
      std::printf("%s\t%llu\t%x\n", Utf16ToUtf8(it.name).c_str(), static_cast<unsigned long long>(it.size),
                  it.attributes);
    return 0;
  }
  return Usage();
}
