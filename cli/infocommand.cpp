// SPDX-License-Identifier: GPL-3.0-or-later
// info, image info and image export.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <vector>

#include "cli/commands.h"
#include "cli/jsontext.h"
#include "cli/machinedisks.h"
#include "devices/diskidentity.h"
#include "devices/diskinuse.h"
#include "devices/sourcedisk.h"
#include "engine/clfilediskobject.h"
#include "engine/fat/fatgeometry.h"
#include "engine/jobassembly.h"
#include "engine/layout.h"
#include "engine/mbrgptformat.h"
#include "platform/endian.h"
#include "platform/errors.h"
#include "platform/formatutil.h"
#include "platform/logfileutil.h"
#include "platform/utf16.h"

namespace korv::cli {

namespace {

// Describes a disk or an image as text or JSON, and expands an image into a raw disk file. The two
// info commands first fill a disk object with its signature, layout and system-disk flag, then
// hand it to PrintLayout or LayoutJson, which only read those fields. A damaged partition table
// takes a separate path that shows size and damage but no partitions, and ends with the error
// status. Messages about failures and damage go to stderr, so stdout holds only the result. The
// export walks the image's block index and writes just the pieces that hold non-zero data.
std::string ErrorText(int code) {
  std::string t = Utf16ToUtf8(SystemErrorText(code));
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return "error " + std::to_string(code) + (t.empty() ? "" : " (" + t + ")");
}

// The first three fields are printed as whole integers, the last eight bytes one by one in stored
// order. The text takes 36 characters plus the terminator, which fits the buffer. The caller must
// supply 16 readable bytes.
std::string GuidText(const uint8_t* g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Get32(g), Get16(g + 4),
                Get16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return buf;
}

const char* LayoutName(LayoutKind k) {
  switch (k) {
    case kLayoutMbr: return "MBR";
    case kLayoutGpt: return "GPT";
    default: return "none";
  }
}

// The largest file system a FAT12/FAT16 partition grows to on any target (0: not such a partition).
uint64_t LargestFatBytes(clFunDrive& drive, uint64_t sectors, uint32_t bytesPerSector) {
  if (drive.Kind() != kFsFat12 && drive.Kind() != kFsFat16) return 0;
  // At least 512 bytes are read even if the sector size is smaller; with 4096-byte sectors the
  // whole 4096 are read. A failed read gives 0, so the partition is then listed without a growth
  // limit instead of failing the command.
  std::vector<uint8_t> boot(std::max<uint32_t>(bytesPerSector, 512));
  if (drive.DriveRead(boot.data(), 0, static_cast<uint32_t>(boot.size())) != 0) return 0;
  return fat::LargestFileSystemBytes(boot.data(), bytesPerSector, sectors);
}

// A source whose partition table is damaged: its size and the damage instead of the table.
void PrintDamagedLayout(const std::string& path, clCustomDiskObject& disk, const std::string& damage) {
  std::printf("Source:          %s\n", path.c_str());
  std::printf("Sectors:         %" PRIu64 " x %u bytes (%s)\n", disk.totalSectors, disk.bytesPerSector,
              SizeText2(disk.CapacityBytes()).c_str());
  std::printf("Partition table: damaged: %s\n", damage.c_str());
}

// The layout must already be loaded and found undamaged, and isSystemDisk must be final, because
// nothing here corrects them.
void PrintLayout(clCustomDiskObject& disk) {
  std::printf("Sectors:        %" PRIu64 " x %u bytes (%s)\n", disk.totalSectors, disk.bytesPerSector,
              SizeText2(disk.CapacityBytes()).c_str());
  std::printf("Layout:         %s\n", LayoutName(disk.layoutKind));
  if (disk.layoutKind != kLayoutMbr && disk.layoutKind != kLayoutGpt)
    std::printf("                no partition table: %s\n", UsedLayoutEntries(disk).empty()
                                                                  ? "no file system at sector 0 either, nothing to copy"
                                                                  : "the whole device is one volume");
  std::printf("Disk signature: %08X\n", disk.diskSignature);
  // A layout buffer shorter than kGptLayoutArray drops this line, so the GUID is not read from a
  // buffer that was never filled that far.
  if (disk.layoutKind == kLayoutGpt && disk.layout.size() >= kGptLayoutArray)
    std::printf("Disk GUID:      %s\n", GuidText(disk.layout.data() + kGptDiskGuid).c_str());
  std::printf("System disk:    %s\n", disk.isSystemDisk ? "yes" : "no");

  std::vector<UsedEntry> used = UsedLayoutEntries(disk);
  std::vector<std::unique_ptr<clFunDrive>> drives = BuildPartitionList(disk);
  std::vector<std::string> notes;
  std::printf("\n%-3s %-38s %12s %12s %-11s %16s %16s\n", "N", "Type", "Start", "Sectors", "File system",
              "Used bytes", "Minimum bytes");
  uint64_t required = 0;
  // The two lists are paired by position: used[i] gives the place on the disk and drives[i] the
  // file system found there. Any change that filters or reorders one of them must do the same to
  // the other. The loop ends with the shorter list.
  for (size_t i = 0; i < drives.size() && i < used.size(); ++i) {
    clFunDrive& d = *drives[i];
    std::string type;
    if (disk.layoutKind == kLayoutGpt) {
      // The entry is found by its slot in the table, not by i, since the two can differ when slots
      // are empty. The entry size comes from the layout itself: with 128-byte entries, slot 2
      // starts 256 bytes after the array's start.
      const uint8_t* e = disk.layout.data() + kGptLayoutArray +
                         static_cast<size_t>(used[i].index) * Get32(disk.layout.data() + kGptEntrySize);
      type = GuidText(e + kGptEntTypeGuid);
      if (used[i].gptAttributes) type += " attr";
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%02X", used[i].mbrType);
      type = buf;
    }
    std::optional<uint64_t> usedBytes = d.UsedBytes();
    uint64_t minimum = d.MinimumCopySize();
    required += minimum;
    std::printf("%-3zu %-38s %12" PRIu64 " %12" PRIu64 " %-11s %16s %16s\n", i + 1, type.c_str(), used[i].startLba,
                used[i].sectors, FsKindName(d.Kind()),
                usedBytes ? ThousandsTextNarrow(*usedBytes).c_str() : "-", ThousandsTextNarrow(minimum).c_str());
    // Growth limits are collected and printed after the loop, so they do not break up the table
    // rows.
    if (uint64_t largest = LargestFatBytes(d, used[i].sectors, disk.bytesPerSector); largest != 0)
      notes.push_back(Format("Partition %zu (%s): its file system grows to at most %s bytes; on a larger target "
                             "partition the rest stays unused.",
                             i + 1, FsKindName(d.Kind()), ThousandsTextNarrow(largest).c_str()));
  }
  if (!notes.empty()) std::printf("\n");
  for (const std::string& n : notes) std::printf("%s\n", n.c_str());
  // Adds 8,388,608 bytes, the same margin RunClone adds before it compares the selection with the
  // smallest target. Minimum sizes totalling 100,000,000 bytes are shown as 108,388,608. With
  // nothing to copy the result stays 0.
  if (required != 0) required += 0x800000;
  std::printf("\nRequired target size: %s bytes (%s)\n", ThousandsTextNarrow(required).c_str(),
              SizeText2(required).c_str());
}

// JSON output (schema 1, documented in README.md): one object per source, numbers as JSON
// numbers, absent facts as null.

std::string JsonNumberOrNull(std::optional<uint64_t> v) { return v ? std::to_string(*v) : "null"; }

// The layout's fields and partitions, as the members of an object (no braces). `damage` is the
// layout loader's report: when it is not empty, what was read is not the disk's layout, so no
// layout kind, disk GUID, partitions or required size are given.
std::string LayoutJson(clCustomDiskObject& disk, const std::string& damage) {
  std::string j;
  j += "\"sectors\": " + std::to_string(disk.totalSectors);
  j += ", \"bytes_per_sector\": " + std::to_string(disk.bytesPerSector);
  j += ", \"layout\": " + (damage.empty() ? JsonString(LayoutName(disk.layoutKind)) : std::string("null"));
  char signature[16];
  // The signature is a JSON string of eight hex digits, so leading zeros survive: 0x1A2B becomes
  // "00001A2B".
  std::snprintf(signature, sizeof signature, "%08X", disk.diskSignature);
  j += ", \"disk_signature\": " + JsonString(signature);
  j += ", \"disk_guid\": ";
  j += damage.empty() && disk.layoutKind == kLayoutGpt && disk.layout.size() >= kGptLayoutArray
           ? JsonString(GuidText(disk.layout.data() + kGptDiskGuid))
           : "null";
  j += std::string(", \"system_disk\": ") + (disk.isSystemDisk ? "true" : "false");
  j += ", \"damage\": " + (damage.empty() ? std::string("null") : JsonString(damage));
  // Leaves before the partition list is built, so no volume is looked up through a damaged table.
  // The members stay present, as an empty array and null, so a reader finds the same keys either
  // way.
  if (!damage.empty()) return j + ", \"partitions\": [], \"required_target_bytes\": null";
  std::vector<UsedEntry> used = UsedLayoutEntries(disk);
  std::vector<std::unique_ptr<clFunDrive>> drives = BuildPartitionList(disk);
  uint64_t required = 0;
  j += ", \"partitions\": [";
  for (size_t i = 0; i < drives.size() && i < used.size(); ++i) {
    clFunDrive& d = *drives[i];
    std::string type;
    if (disk.layoutKind == kLayoutGpt) {
      const uint8_t* e = disk.layout.data() + kGptLayoutArray +
                         static_cast<size_t>(used[i].index) * Get32(disk.layout.data() + kGptEntrySize);
      type = GuidText(e + kGptEntTypeGuid);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%02X", used[i].mbrType);
      type = buf;
    }
    const uint64_t minimum = d.MinimumCopySize();
    required += minimum;
    const uint64_t largest = LargestFatBytes(d, used[i].sectors, disk.bytesPerSector);
    j += i ? ", " : "";
    j += "{\"number\": " + std::to_string(i + 1);
    j += ", \"type\": " + JsonString(type);
    // The full attribute value is given here, where the text table only marks a non-zero one with
    // "attr".
    j += ", \"gpt_attributes\": " + std::to_string(used[i].gptAttributes);
    j += ", \"start\": " + std::to_string(used[i].startLba);
    j += ", \"sectors\": " + std::to_string(used[i].sectors);
    j += ", \"file_system\": " + JsonString(FsKindName(d.Kind()));
    j += ", \"used_bytes\": " + JsonNumberOrNull(d.UsedBytes());
    j += ", \"minimum_bytes\": " + std::to_string(minimum);
    // 0 from LargestFatBytes means that no limit is known, so it must become null and not a size
    // of zero.
    j += ", \"largest_file_system_bytes\": " + (largest ? std::to_string(largest) : std::string("null"));
    j += "}";
  }
  j += "]";
  // Must stay the same sum as in PrintLayout, or the two outputs would disagree about one disk.
  if (required != 0) required += 0x800000;
  j += ", \"required_target_bytes\": " + std::to_string(required);
  return j;
}

}  // namespace

// Gives the refused status when the source cannot be opened or the machine's policy forbids it,
// and the error status for a damaged partition table. The policy is checked before anything about
// the disk reaches stdout.
int RunInfo(const std::string& path, bool json) {
  MachineDisks machine;
  if (int rc = machine.Load()) return rc;
  if (IsDirectoryPath(path)) {
    std::fprintf(stderr, "korvanthel-cli: %s is a directory, not a disk or an image file\n", path.c_str());
    return kExitRefused;
  }
  SourceDisk source;
  int r = OpenSourceDisk(path, source);
  if (r != 0) {
    std::fprintf(stderr, "korvanthel-cli: cannot open %s: %s\n", path.c_str(), ErrorText(r).c_str());
    return kExitRefused;
  }
  DiskIdentity id;
  std::string message;
  // A failed identification does not end the command. The policy check, the machine line, the
  // partition hint and the root file system test are then skipped, while the layout is still
  // shown.
  bool identified = IdentifyDisk(path, id, message) == 0;
  // A simulated machine's disk is shown only when its policy lets it be a source.
  std::string machineItem;
  if (identified) {
    std::string refusal = machine.Refusal(id, false);
    if (!refusal.empty()) {
      std::fprintf(stderr, "korvanthel-cli: source %s is %s\n", path.c_str(), refusal.c_str());
      return kExitRefused;
    }
    // Only the first matching role is shown; the loop is just a way to take it when there is one.
    for (const MachineDiskRole* d : machine.Find(id)) {
      machineItem = d->item + " (" + RoleText(d->policy) + ")";
      break;
    }
    if (!source.isImage && machine.IsSystemDisk(id)) source.disk->isSystemDisk = true;
  }
  // This comes before the volumes are examined for a Windows hive, because that search depends on
  // the partition list.
  if (!source.layoutDamage.empty()) {
    // No partition table is shown for a damaged one: what it lists is not the disk's layout.
    std::fprintf(stderr, "korvanthel-cli: %s has a damaged partition table: %s\n", path.c_str(),
                 source.layoutDamage.c_str());
    if (json)
      std::printf("{\"schema\": 1, \"source\": %s, \"is_image\": %s, %s}\n", JsonString(path).c_str(),
                  source.isImage ? "true" : "false", LayoutJson(*source.disk, source.layoutDamage).c_str());
    else
      PrintDamagedLayout(path, *source.disk, source.layoutDamage);
    return kExitErrors;
  }
  if (!json) std::printf("Source:         %s%s\n", path.c_str(), source.isImage ? " (image)" : "");
  if (!json && !machineItem.empty()) std::printf("Machine disk:   %s\n", machineItem.c_str());
  if (!json && identified && id.isPartition)
    std::printf("                a partition of %s, read as a disk of its own\n", id.wholeDiskPath.c_str());
  if (!source.isImage) {
    // The system-disk flag has to be settled before either output below reads it. These tests only
    // ever set it, so a flag set from the machine file stays. Images are left out: the flag is
    // about disks of the running or simulated machine.
    std::vector<std::unique_ptr<clFunDrive>> drives = BuildPartitionList(*source.disk);
    if (AnyVolumeHoldsWindowsHive(drives) || (identified && id.isBlock && HoldsRootFileSystem(id)))
      source.disk->isSystemDisk = true;
  }
  if (json) {
    std::printf("{\"schema\": 1, \"source\": %s, \"is_image\": %s, %s}\n", JsonString(path).c_str(),
                source.isImage ? "true" : "false", LayoutJson(*source.disk, "").c_str());
    return kExitOk;
  }
  PrintLayout(*source.disk);
  return kExitOk;
}

int RunImageInfo(const std::string& file, bool json) {
  clFileDiskObject image;
  int r = image.OpenRead(file);
  if (r != 0) {
    std::fprintf(stderr, "korvanthel-cli: %s is not a readable image: %s\n", file.c_str(), ErrorText(r).c_str());
    return kExitErrors;
  }
  uint64_t stored = 0, covered = 0;
  size_t compressed = 0;
  for (const auto& e : image.Index()) {
    stored += e.storedLength;
    covered += e.diskLength;
    // A block counts as compressed when it takes less room than the disk data it covers: 20,000
    // stored bytes for 65,536 counts, equal lengths do not.
    if (e.storedLength < e.diskLength) ++compressed;
  }
  if (json) {
    // Signature and layout are loaded here because LayoutJson only reads them from the object.
    // With damage the JSON is still written, and the exit status alone tells a script that
    // something was wrong.
    image.diskSignature = ReadDiskSignature(image);
    const std::string damage = LoadLayout(image).damage;
    if (!damage.empty())
      std::fprintf(stderr, "korvanthel-cli: %s has a damaged partition table: %s\n", file.c_str(), damage.c_str());
    std::printf("{\"schema\": 1, \"source\": %s, \"is_image\": true, \"image\": {\"format_version\": 1, "
                "\"blocks\": %zu, \"compressed_blocks\": %zu, \"stored_bytes\": %" PRIu64 ", \"data_bytes\": %" PRIu64
                "}, %s}\n",
                JsonString(file).c_str(), image.Index().size(), compressed, stored, covered,
                LayoutJson(image, damage).c_str());
    return damage.empty() ? kExitOk : kExitErrors;
  }
  std::printf("Image:          %s\n", file.c_str());
  std::printf("Format version: 1\n");
  std::printf("Blocks:         %zu (%zu compressed)\n", image.Index().size(), compressed);
  std::printf("Data stored:    %s bytes for %s bytes of disk data\n", ThousandsTextNarrow(stored).c_str(),
              ThousandsTextNarrow(covered).c_str());
  // Same order as in the JSON branch: signature, then layout, then output. The block figures above
  // are already printed by now, so they appear even when the partition table turns out to be
  // damaged.
  image.diskSignature = ReadDiskSignature(image);
  const std::string damage = LoadLayout(image).damage;
  if (!damage.empty()) {
    std::fprintf(stderr, "korvanthel-cli: %s has a damaged partition table: %s\n", file.c_str(), damage.c_str());
    PrintDamagedLayout(file, image, damage);
    return kExitErrors;
  }
  PrintLayout(image);
  return kExitOk;
}

int RunImageExport(const std::string& file, const std::string& out) {
  clFileDiskObject image;
  int r = image.OpenRead(file);
  if (r != 0) {
    std::fprintf(stderr, "korvanthel-cli: %s is not a readable image: %s\n", file.c_str(), ErrorText(r).c_str());
    return kExitErrors;
  }
  // The image was opened first, so an unreadable image leaves an existing output file alone.
  // Truncating matters for the result too: skipped ranges are never written, and old contents
  // would otherwise show through them.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "korvanthel-cli: cannot create %s: %s\n", out.c_str(), ErrorText(LastErrorCode()).c_str());
    return kExitErrors;
  }
  // Every failure after the file is created goes through here, so no partial export stays behind.
  // The error code is passed in, and thus read before close and unlink can replace it.
  auto fail = [&](const std::string& what, int code) {
    std::fprintf(stderr, "korvanthel-cli: %s: %s\n", what.c_str(), ErrorText(code).c_str());
    ::close(fd);
    ::unlink(out.c_str());
    return kExitErrors;
  };
  const uint64_t size = image.CapacityBytes();
  // Sets the full disk size at once. Without it, a disk that ends in unstored or zero data would
  // give a file that is too short.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail("cannot size " + out, LastErrorCode());
  // Only stored blocks hold data; everything else stays a hole. Zero pieces of a block stay holes too.
  std::vector<uint8_t> buf(kMaxTransfer);
  constexpr size_t kPiece = 4096;
  static const uint8_t kZero[kPiece] = {};
  for (const auto& e : image.Index()) {
    // This ends the whole loop rather than skipping one entry, so it relies on the index being in
    // ascending order of disk offset.
    if (e.diskOffset >= size) break;
    // The last block may reach past the end of the disk and is cut there: with a size of
    // 1,000,000, a block of 65,536 at 950,272 gives 49,728 bytes. That makes 12 full pieces and a
    // last one of 576.
    uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(e.diskLength, size - e.diskOffset));
    r = image.ReadAll(buf.data(), e.diskOffset, len);
    if (r != 0) return fail("cannot read " + file, r);
    for (uint32_t off = 0; off < len; off += kPiece) {
      uint32_t n = std::min<uint32_t>(kPiece, len - off);
      if (std::memcmp(buf.data() + off, kZero, n) == 0) continue;
      const uint8_t* p = buf.data() + off;
      uint64_t at = e.diskOffset + off;
      // pwrite may write less than asked, so pointer, offset and count move on together until the
      // piece is done. An interrupted call is repeated; a return of 0 sets no error code, so
      // kHandleEof is reported in its place.
      while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return fail("cannot write " + out, w < 0 ? LastErrorCode() : kHandleEof);
        p += w;
        at += static_cast<uint64_t>(w);
        n -= static_cast<uint32_t>(w);
      }
    }
  }
  // Some write errors only appear when the data is flushed. Checking here keeps the success
  // message from being printed for such a file, which is removed instead.
  if (::fdatasync(fd) != 0) return fail("cannot flush " + out, LastErrorCode());
  ::close(fd);
  // The number is the size of the disk, holes included, not the count of bytes written.
  std::printf("Exported %s bytes to %s\n", ThousandsTextNarrow(size).c_str(), out.c_str());
  return kExitOk;
}

}  // namespace korv::cli
