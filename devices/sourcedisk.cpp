// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices/sourcedisk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "engine/clfilediskobject.h"
#include "engine/clwindiskobject.h"
#include "engine/jobassembly.h"
#include "engine/layout.h"
#include "engine/mbrgptformat.h"
#include "engine/ntfs/windowshive.h"

namespace korv {

namespace {

// A file named *.NDM, or one whose last 512 bytes start with the image magic, is an image: when it
// cannot be opened as one it is refused rather than read as a raw disk.
bool LooksLikeImage(const std::string& path) {
  // The name is tested before the file is opened, so a path ending in ".ndm" in either case counts
  // as an image even if it cannot be read.
  if (path.size() >= 4) {
    std::string ext = path.substr(path.size() - 4);
    for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (ext == ".NDM") return true;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool found = false;
  // The size test keeps the read offset from going negative; a 1536-byte file is read at 1024. A
  // short read counts as no match.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 512) {
    char magic[16];
    found = ::pread(fd, magic, sizeof magic, st.st_size - 512) == sizeof magic &&
            std::memcmp(magic, "Norv Disk Image ", 16) == 0;
  }
  ::close(fd);
  return found;
}

}  // namespace

// Resets out first, so after a failed open it holds the path but no disk. A path that only looks
// like an image still takes the image branch, and the error of OpenRead is returned without trying
// it as a raw disk.
int OpenSourceDisk(const std::string& path, SourceDisk& out) {
  out = SourceDisk{};
  out.path = path;
  if (clFileDiskObject::Validate(path) == 0 || LooksLikeImage(path)) {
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
  out.layoutDamage = LoadLayout(*out.disk).damage;
  return 0;
}

std::vector<std::unique_ptr<clFunDrive>> BuildPartitionList(clCustomDiskObject& disk) {
  std::vector<std::unique_ptr<clFunDrive>> list;
  const uint32_t bps = disk.bytesPerSector;
  for (const UsedEntry& e : UsedLayoutEntries(disk)) {
    // A protective entry on a disk not read as GPT is no partition of its own, so it is left out.
    if (disk.layoutKind != kLayoutGpt && e.mbrType == kTypeGptProtective) continue;
    // Sectors become bytes here: start 2048 with 512-byte sectors is offset 1048576.
    auto d = std::make_unique<clFunDrive>(&disk, e.startLba * bps, e.sectors * bps);
    // An entry with any GPT attribute bit set is marked not resizable.
    d->SetResizable(e.gptAttributes == 0);
    d->DetectPartitionFs();
    list.push_back(std::move(d));
  }
  return list;
}

// Searches only FAT12, FAT16, FAT32 and NTFS volumes and stops at the first hit; an empty list
// gives false.
bool AnyVolumeHoldsWindowsHive(std::vector<std::unique_ptr<clFunDrive>>& drives) {
  for (auto& d : drives) {
    FsKind k = d->Kind();
    if ((k == kFsFat12 || k == kFsFat16 || k == kFsFat32 || k == kFsNtfs) && VolumeHoldsWindowsHive(d->View()))
      return true;
  }
  return false;
}

bool IsDirectoryPath(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts; a path that cannot be examined
  // gives false.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
