#include "devices/sourcedisk.h"

#include "engine/clfilediskobject.h"
#include "engine/clwindiskobject.h"
#include "engine/jobassembly.h"
#include "engine/layout.h"

namespace korv {

int OpenSourceDisk(const std::string& path, SourceDisk& out) {
  out = SourceDisk{};
  out.path = path;
  if (clFileDiskObject::Validate(path) == 0) {
    auto image = std::make_unique<clFileDiskObject>();
    int r = image->OpenRead(path);
    if (r != 0) return r;
    out.disk = std::move(image);
    out.isImage = true;
  } else {
    auto disk = std::make_unique<clWinDiskObject>();
    int r = disk->Open(path, false);
    if (r != 0) return r;
    out.disk = std::move(disk);
  }
  out.disk->diskSignature = ReadDiskSignature(*out.disk);
  LoadLayout(*out.disk);
  return 0;
}

std::vector<std::unique_ptr<clFunDrive>> BuildPartitionList(clCustomDiskObject& disk) {
  std::vector<std::unique_ptr<clFunDrive>> list;
  const uint32_t bps = disk.bytesPerSector;
  for (const UsedEntry& e : UsedLayoutEntries(disk)) {
    auto d = std::make_unique<clFunDrive>(&disk, e.startLba * bps, e.sectors * bps);
    d->SetResizable(e.gptAttributes == 0);
    d->DetectPartitionFs();
    list.push_back(std::move(d));
  }
  return list;
}

const char* FsKindName(FsKind kind) {
  switch (kind) {
    case kFsNone: return "unformatted";
    case kFsFat12: return "FAT12";
    case kFsFat16: return "FAT16";
    case kFsFat32: return "FAT32";
    case kFsNtfs: return "NTFS";
    case kFsExFat: return "exFAT";
    default: return "other";
  }
}

}  // namespace korv
