// SPDX-License-Identifier: GPL-3.0-or-later
// Report sections of the storage: disks with their layouts and IDENTIFY data, volumes with their
// boot-sector parameters, and the drive letters of a simulated machine.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "devices/changequeue.h"
#include "devices/cldevice.h"
#include "devices/diskidentity.h"
#include "devices/diskinuse.h"
#include "devices/passthrough.h"
#include "devices/simmachine.h"
#include "devices/sysfsenum.h"
#include "engine/clwindiskobject.h"
#include "engine/fsgeometry.h"
#include "engine/layout.h"
#include "engine/mbrgptformat.h"
#include "platform/endian.h"
#include "platform/formatutil.h"
#include "platform/rootprefix.h"
#include "platform/utf16.h"
#include "report/deviceinfoutil.h"
#include "report/reportwriter.h"

namespace korv {

namespace {

// Writes the storage part of the report in three blocks: disks, volumes and drive letters.
// WriteStorageSections first gathers everything into a table of DiskRow and a table of VolumeRef,
// then prints from them. BuildEntries turns an MBR, a GPT or a bare file system into the same
// LayoutEntry form, which the printing functions share. Volumes point to their disk and entry by
// index, and file-system data is read through the disk's open object at the entry's byte offset. A
// query that fails writes its line and the report goes on.
constexpr uint32_t kFileDeviceDisk = 7;  // device type of a disk
constexpr uint32_t kSectorsPerTrack = 63;

const char* TrueFalse(bool v) { return v ? "true" : "false"; }

// The first three GUID fields are printed as numbers, the last eight bytes in stored order.
std::string GuidText(const uint8_t* g) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Get32(g), Get16(g + 4),
                Get16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return buf;
}

// Separates links from real partitions: BuildEntries gives a link no number, and no volume is made
// from it.
bool IsExtendedType(uint8_t t) { return t == kTypeExtendedChs || t == kTypeExtendedLba || t == 0x85; }

// One entry of a disk's layout as the report shows it.
struct LayoutEntry {
  // Starts true, so the GPT and bare file-system branches of BuildEntries must clear it.
  bool empty = true;
  bool container = false;    // an extended-partition link
  uint32_t number = 0;       // partition number (0 for empty entries and links)
  uint64_t startBytes = 0, lengthBytes = 0;
  uint32_t hiddenSectors = 0;
  uint8_t type = 0;
  bool boot = false;
  // Points into the layout buffer of the row's disk object, so that buffer must not be reloaded or
  // resized while the entries are in use. Being non-null also tells WriteStyleLines to print GPT
  // fields.
  const uint8_t* gptEntry = nullptr;  // GPT: the 128-byte entry in the layout buffer
};

// A volume: a used, non-link layout entry of a disk.
struct VolumeRef {
  std::u16string name;
  std::string sysPath;
  std::string node;      // machine path of the partition node, empty when there is none
  size_t disk = 0;       // index in the disk table
  size_t entry = 0;      // index in the disk's layout entries
  // 0 when the volume has no letter.
  char letter = 0;
};

// Everything gathered about one disk. Moving a row is fine for the pointers in its entries,
// because the disk object stays at its place on the heap.
struct DiskRow {
  clDisk* disk = nullptr;
  bool system = false;
  // When this is empty the row has no entries either, and so no volumes.
  std::unique_ptr<clWinDiskObject> object;  // open for reading, or none
  std::vector<LayoutEntry> entries;
  std::vector<size_t> volumes;  // indexes into the volume table
  // Stays null on a real machine; with a simulated one it supplies the drive letters.
  const SimDiskSpec* spec = nullptr;
  std::string damage;  // why the table read is not the disk's own (the layout shown is then the MBR)
};

std::string HostPathOf(const DiskFacts& f) {
  // A simulated disk's image is a host path already; every other node is a machine path.
  return f.sysPath.rfind("machine:", 0) == 0 ? f.devPath : UnderRoot(f.devPath);
}

// Needs row.object set and its layout loaded. Fills row.entries in table order, with start and
// length in bytes.
void BuildEntries(DiskRow& row) {
  clWinDiskObject& d = *row.object;
  // Held in 64 bits so that the products of sector numbers and sector size below do not overflow.
  const uint64_t bps = d.bytesPerSector;
  uint32_t next = 1;
  if (d.layoutKind == kLayoutMbr) {
    // Empty entries and links are kept in the list, so the index printed by WriteLayout matches
    // the place in the layout.
    for (int32_t i = 0; i < d.entryCount; ++i) {
      const uint8_t* e = d.layout.data() + static_cast<size_t>(i) * kMbrEntrySize;
      LayoutEntry le;
      le.type = e[kEntType];
      le.boot = e[kEntBootFlag] == 0x80;
      le.hiddenSectors = Get32(e + kEntStartLba);
      // Start sector 2048 with 512-byte sectors gives offset 1048576.
      le.startBytes = static_cast<uint64_t>(Get32(e + kEntStartLba)) * bps;
      le.lengthBytes = static_cast<uint64_t>(Get32(e + kEntSectors)) * bps;
      le.empty = le.lengthBytes == 0 || le.type == 0;
      le.container = !le.empty && IsExtendedType(le.type);
      // A partition, a link and a logical partition get the numbers 1, 0 and 2.
      if (!le.empty && !le.container) le.number = next++;
      row.entries.push_back(le);
    }
  } else if (d.layoutKind == kLayoutGpt) {
    const uint8_t* h = d.layout.data() + kGptLayoutPrimary;
    const uint32_t count = Get32(h + kGptEntryCount), size = Get32(h + kGptEntrySize);
    // An entry size below the base size ends the loop at once, as the fields read below would not
    // fit in such an entry.
    for (uint32_t i = 0; i < count && size >= kGptEntBaseSize; ++i) {
      const size_t off = kGptLayoutArray + static_cast<size_t>(i) * size;
      // The count comes from the disk, so the loop also stops where the buffer ends.
      if (off + size > d.layout.size()) break;
      const uint8_t* e = d.layout.data() + off;
      static const uint8_t zero[16] = {};
      if (std::memcmp(e + kGptEntTypeGuid, zero, 16) == 0) continue;  // unused entries are not listed
      LayoutEntry le;
      le.empty = false;
      le.gptEntry = e;
      // Counts used entries, not slots: used slots 0 and 2 become numbers 1 and 2.
      le.number = next++;
      const uint64_t first = Get64(e + kGptEntStartLba), last = Get64(e + kGptEntEndLba);
      le.startBytes = first * bps;
      // The last sector is included: 2048 to 4095 is 2048 sectors, or 1048576 bytes at 512 each. A
      // range that ends before it starts gets length 0 instead of wrapping.
      le.lengthBytes = last >= first ? (last - first + 1) * bps : 0;
      row.entries.push_back(le);
    }
  } else if (d.entryCount == 1 && d.layout.size() >= kMbrEntrySize) {
    // A disk without a table whose first sector is a file system's: one volume over the disk.
    LayoutEntry le;
    le.empty = false;
    le.number = 1;
    le.type = d.layout[kEntType];
    // The start stays 0, so this volume covers the disk from its first byte.
    le.lengthBytes = d.CapacityBytes();
    row.entries.push_back(le);
  }
}

// Partition 0 stands for the whole disk; the volume blocks pass the number of their entry.
void WriteDeviceNumberLines(ReportText& out, int diskNumber, uint32_t partition) {
  out.Line(" Storage Device Number :");
  out.Line("  Device Type : [0x%08lX] (%s)", static_cast<unsigned long>(kFileDeviceDisk), "Disk");
  out.Line("  Device Number : [%i]", diskNumber);
  out.Line("  Partition Number : [%u]", partition);
}

void WriteGeometryLines(ReportText& out, const clWinDiskObject& d, bool removable) {
  out.Line(" DISK_GEOMETRY :");
  const int media = removable ? 11 : 12;
  out.Line("  MediaType = [%i] (%s)", media, removable ? "RemovableMedia" : "FixedMedia");
  // Falls back to 255 heads when the object knows none, which also keeps the division below from
  // dividing by zero.
  const uint64_t heads = d.heads ? d.heads : 255;
  // With 255 heads a cylinder has 255 * 63 = 16065 sectors, so 1000000 sectors make 62 cylinders;
  // the rest is dropped.
  out.Line("  Cylinders = [%lld]", static_cast<long long>(d.totalSectors / (heads * kSectorsPerTrack)));
  out.Line("  TracksPerCylinder = [%u]", static_cast<unsigned>(heads));
  out.Line("  SectorsPerTrack = [%u]", kSectorsPerTrack);
  out.Line("  BytesPerSector = [%u]", d.bytesPerSector);
}

void WriteEntryLines(ReportText& out, const LayoutEntry& e) {
  out.Line("   Partition Number     = [%u]", e.number);
  out.Line("   Starting Offset      = [%llu]", static_cast<unsigned long long>(e.startBytes));
  out.Line("   Partition Length     = [%llu]", static_cast<unsigned long long>(e.lengthBytes));
  // A fixed value: no entry carries such a flag here.
  out.Line("   Rewrite Partition    = [%s]", TrueFalse(false));
}

// Prints the fields that differ between the two table kinds, after WriteEntryLines has printed the
// shared ones.
void WriteStyleLines(ReportText& out, const LayoutEntry& e) {
  if (e.gptEntry) {
    const uint8_t* g = e.gptEntry;
    out.Line("   Partition Type       = [%s]", GuidText(g + kGptEntTypeGuid).c_str());
    out.Line("   Partition ID         = [%s]", GuidText(g + kGptEntUniqueGuid).c_str());
    out.Line("   Attributes           = [0x%llX]", static_cast<unsigned long long>(Get64(g + kGptEntAttributes)));
    std::u16string name;
    // The name ends at the first zero unit or, when it fills its field, after kGptEntNameUnits
    // units. Each unit takes two bytes.
    for (uint32_t k = 0; k < kGptEntNameUnits; ++k) {
      const char16_t c = Get16(g + kGptEntName + 2 * k);
      if (c == 0) break;
      name.push_back(c);
    }
    out.LineWithValue("   Name                 = [", name, "]");
  } else {
    out.Line("   Hidden Sectors       = [%u]", e.hiddenSectors);
    out.Line("   Partition Type       = [0x%02X]", e.type);
    out.Line("   Boot Indicator       = [%s]", TrueFalse(e.boot));
    // Recognised: a partition of a known kind; links and empty entries are not.
    out.Line("   Recognized Partition = [%s]", TrueFalse(!e.empty && !e.container));
  }
}

// The caller must have checked that row.object is set.
void WriteLayout(ReportText& out, DiskRow& row) {
  clWinDiskObject& d = *row.object;
  if (!row.damage.empty()) out.Line(" ** Partition table damaged: %s", row.damage.c_str());
  if (d.layoutKind == kLayoutMbr) {
    uint8_t sector[4096] = {};
    // Stays 0 when a sector is larger than the buffer or cannot be read; the layout is printed all
    // the same.
    uint32_t signature = 0;
    if (d.bytesPerSector <= sizeof sector && d.ReadAll(sector, 0, d.bytesPerSector) == 0)
      signature = Get32(sector + kMbrDiskSignature);
    out.Line(" DRIVE_LAYOUT_INFORMATION_EX : PARTITION_STYLE_MBR : Partition Count=[%i], Signature=[0x%08lX]",
             d.entryCount, static_cast<unsigned long>(signature));
  } else if (d.layoutKind == kLayoutGpt) {
    const uint8_t* h = d.layout.data() + kGptLayoutPrimary;
    const uint64_t first = Get64(h + kGptFirstUsableLba), last = Get64(h + kGptLastUsableLba);
    // Counts the used entries that were listed; the table's capacity follows as MaxPartitionCount.
    out.Line(" DRIVE_LAYOUT_INFORMATION_EX : PARTITION_STYLE_GPT : Partition Count=[%i]",
             static_cast<int>(row.entries.size()));
    out.Line("  Disk ID = [%s]", GuidText(h + kGptDiskGuid).c_str());
    out.Line("  StartingUsableOffset = [%llu]", static_cast<unsigned long long>(first * d.bytesPerSector));
    out.Line("  UsableLength = [%llu]",
             static_cast<unsigned long long>(last >= first ? (last - first + 1) * d.bytesPerSector : 0));
    out.Line("  MaxPartitionCount = [%u]", Get32(h + kGptEntryCount));
  } else {
    out.Line("** GetDriveLayout : Unknown PartitionStyle");
    // A disk without a table stops here. Its single whole-disk entry, if there is one, shows up in
    // the volume block instead.
    return;
  }
  for (size_t i = 0; i < row.entries.size(); ++i) {
    const LayoutEntry& e = row.entries[i];
    // Can be true for MBR entries alone, since unused GPT entries never reach the list.
    if (e.empty && !e.gptEntry) {
      out.Line("  Partition Entry [%2i] (Empty)", static_cast<int>(i));
      continue;
    }
    out.Line("  Partition Entry [%2i]", static_cast<int>(i));
    WriteEntryLines(out, e);
    WriteStyleLines(out, e);
  }
}

void WriteIdentifyLines(ReportText& out, const uint8_t* id) {
  out.Line(" ATA Identify DATA :");
  // Word 255: signature 0xA5 in the low byte, the checksum making all 512 bytes sum to 0.
  if (id[510] == 0xA5) {
    // The 8-bit sum wraps on purpose: the checksum byte is chosen so that the total is 0 modulo
    // 256. Without the signature no checksum is tested, and a mismatch adds a line but does not
    // stop the output.
    uint8_t sum = 0;
    for (int i = 0; i < 512; ++i) sum = static_cast<uint8_t>(sum + id[i]);
    if (sum != 0) out.Line("  * checksum error");
  }
  // The identify strings are fixed-width fields padded with spaces.
  auto trimmed = [](std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    size_t b = 0;
    while (b < s.size() && s[b] == ' ') ++b;
    return s.substr(b);
  };
  out.Line("  ModelName = [%s]", trimmed(IdentifyModel(id)).c_str());
  out.Line("  SerialNo = [%s]", trimmed(IdentifySerial(id)).c_str());
  out.Line("  FirmwareVersion = [%s]", trimmed(IdentifyFirmware(id)).c_str());
  // IDENTIFY data is counted in 16-bit words, so word 217 begins at byte 434.
  out.Line("  Nominal media rotation rate = [%i]", Get16(id + 2 * 217));
}

// Chooses the way to the IDENTIFY data by bus type. Disks on a bus other than ATAPI, ATA, SATA or
// USB write nothing.
void WriteIdentify(ReportText& out, clDisk& disk) {
  const uint32_t bus = disk.Facts().bus;
  uint8_t id[512] = {};
  if (bus == kBusAtapi || bus == kBusAta || bus == kBusSata) {
    std::unique_ptr<clAta> ata = OpenAtaChannel(disk);
    if (!ata) {
      out.Line(" ** Start ATA Identify fail");
    } else if (!ata->Identify(id)) {
      out.Line(" ** Read ATA Identify fail");
    } else {
      out.Line(" Read ATA Identify from Ata :");
      WriteIdentifyLines(out, id);
    }
  } else if (bus == kBusUsb) {
    // Must come before BridgeId is asked, as the answer decides whether a channel is tried at all.
    DetectBridge(disk);
    if (disk.BridgeId() == 0) return;  // no bridge with an ATA channel in front of the disk
    std::unique_ptr<clAta> ata = OpenAtaChannel(disk);
    if (!ata)
      out.Line(" ** Create ATA Identify fail");
    else if (!ata->Identify(id))
      out.Line(" ** Read ATA Identify fail");
    else
      WriteIdentifyLines(out, id);
  }
}

// Joins the letters in the order given: C and D become "C:, D:". No letters give empty text.
std::string LettersText(const std::vector<char>& letters) {
  std::string text;
  for (char c : letters) {
    if (!text.empty()) text += ", ";
    text += c;
    text += ':';
  }
  return text;
}

// Reads the first sector of the entry, detects the file system from it and prints the parameters
// that kind keeps there. Divisors and shift counts taken from the sector are checked, because a
// damaged boot sector can hold anything.
void WriteFileSystemLines(ReportText& out, clWinDiskObject& d, const LayoutEntry& e) {
  // At least 512 zeroed bytes, so the fixed offsets below stay inside the buffer whatever the
  // sector size.
  std::vector<uint8_t> boot(std::max<uint32_t>(d.bytesPerSector, 512), 0);
  // The offset is relative to the disk, so a partition needs no node of its own to be read.
  const int rc = d.ReadAll(boot.data(), e.startBytes, d.bytesPerSector);
  if (rc != 0) {
    out.Line(" * Read boot buffer fail, Error=[%i]", rc);
    return;
  }
  const uint8_t* b = boot.data();
  const FsKind kind = DetectFsKind(b);
  // Shared by FAT and NTFS, which keep these fields at the same offsets. exFAT stores its sizes as
  // shifts and prints its own lines.
  auto bootParams = [&](uint32_t clusterBytes) {
    out.Line("  Bytes Per Sector = [%i]", Get16(b + 11));
    out.Line("  Sectors Per Cluster = [%i] (%u Bytes)", b[13], clusterBytes);
    out.Line("  Reserved Sectors = [%i]", Get16(b + 14));
    out.Line("  Hidden Sectors = [%i]", static_cast<int>(Get32(b + 28)));
  };
  switch (kind) {
    case kFsNone:
      out.Line(" NOT formatted");
      return;
    case kFsFat12:
    case kFsFat16: {
      out.Line(kind == kFsFat12 ? " FAT12 File System :" : " FAT16 File System :");
      const uint32_t bps = Get16(b + 11), spc = b[13];
      bootParams(bps * spc);
      // The 16-bit count is used when it is not zero; larger volumes keep theirs in the 32-bit
      // field.
      const uint32_t total = Get16(b + 19) ? Get16(b + 19) : Get32(b + 32);
      const uint32_t spf = Get16(b + 22), rootEnt = Get16(b + 17), fats = b[16], reserved = Get16(b + 14);
      // Root entries take 32 bytes each, rounded up to whole sectors: 512 entries are 16384 bytes,
      // or 32 sectors of 512. A sector size of 0 gives 0 instead of a division by zero.
      const uint32_t rootSectors = bps ? (rootEnt * 32 + bps - 1) / bps : 0;
      const uint32_t meta = reserved + fats * spf + rootSectors;
      // What is left after the reserved sectors, the FATs and the root directory is divided into
      // clusters. With 1 reserved sector, 2 FATs of 250 and 32 root sectors, 533 are taken; 128000
      // sectors at 4 per cluster then give 31866 clusters.
      const uint32_t clusters = (spc && total > meta) ? (total - meta) / spc : 0;
      out.Line("  Total Sectors = [%i]", static_cast<int>(total));
      out.Line("  Sectors Per Fat = [%i]", static_cast<int>(spf));
      out.Line("  RootEntCount = [%i]", static_cast<int>(rootEnt));
      out.Line("  Total Clusters = [%i]", static_cast<int>(static_cast<uint16_t>(clusters)));
      return;
    }
    case kFsFat32: {
      out.Line(" FAT32 File System :");
      const uint32_t bps = Get16(b + 11), spc = b[13];
      bootParams(bps * spc);
      const uint32_t total = Get16(b + 19) ? Get16(b + 19) : Get32(b + 32);
      const uint32_t spf = Get32(b + 36), fats = b[16], reserved = Get16(b + 14);
      // Summed in 64 bits, because a 32-bit FAT size times the number of FATs can overflow. FAT32
      // keeps its root directory in clusters, so no root sectors are added.
      const uint64_t meta = reserved + static_cast<uint64_t>(fats) * spf;
      const uint32_t clusters = (spc && total > meta) ? static_cast<uint32_t>((total - meta) / spc) : 0;
      out.Line("  Total Sectors = [%u]", total);
      out.Line("  Sectors Per Fat = [%i]", static_cast<int>(spf));
      out.Line("  RootDir = [%i]", static_cast<int>(Get32(b + 44)));
      out.Line("  BootBackup = [%i]", Get16(b + 50));
      out.Line("  Total Clusters = [%i]", static_cast<int>(clusters));
      return;
    }
    case kFsNtfs: {
      out.Line(" NTFS File System :");
      const uint32_t bps = Get16(b + 11), spc = b[13];
      const uint32_t clusterBytes = bps * spc;
      bootParams(clusterBytes);
      const uint64_t total = Get64(b + 40);
      out.Line("  Total Sectors = [%llu]", static_cast<unsigned long long>(total));
      out.Line("  Start Mft Cluster = [%llu]", static_cast<unsigned long long>(Get64(b + 48)));
      out.Line("  Start Mft Mirror Cluster = [%llu]", static_cast<unsigned long long>(Get64(b + 56)));
      // A positive value counts clusters; a negative one is a power of two in bytes. 1 with
      // 4096-byte clusters gives 4096, and -10 gives 1 << 10 = 1024. Values of -31 and below give
      // 0.
      auto recordBytes = [&](int8_t v) -> long long {
        if (v <= 0) return -v >= 31 ? 0 : 1ll << -v;
        return static_cast<long long>(v) * clusterBytes;
      };
      // The bytes must be read as signed: 0xF6 means -10, not 246 clusters.
      const int8_t mft = static_cast<int8_t>(b[64]), index = static_cast<int8_t>(b[68]);
      out.Line("  ClusterPerMft = [%i] (%lld Bytes)", mft, recordBytes(mft));
      out.Line("  ClusterPerIndex = [%i] (%lld Bytes)", index, recordBytes(index));
      out.Line("  Total Clusters = [%i]", static_cast<int>(spc ? total / spc : 0));
      return;
    }
    case kFsExFat: {
      out.Line(" exFAT File System :");
      // The high byte is the major number and the low byte the minor: 0x0100 prints as 1.0.
      const uint16_t rev = Get16(b + 104);
      const uint32_t bpsShift = b[108], spcShift = b[109];
      // Sizes are stored as exponents: 9 gives 512 bytes per sector and 3 gives 8 sectors per
      // cluster, so 4096 bytes. Shifts of 31 or more are shown as 0.
      const uint32_t bps = bpsShift < 31 ? 1u << bpsShift : 0, spc = spcShift < 31 ? 1u << spcShift : 0;
      out.Line("  File System Revision = [%i.%i]", rev >> 8, rev & 0xFF);
      out.Line("  Bytes Per Sector = [%u]", bps);
      out.Line("  Sectors Per Cluster = [%u] (%llu Bytes)", spc, static_cast<unsigned long long>(bps) * spc);
      out.Line("  Volume Flags = [0x%4X]", Get16(b + 106));
      out.Line("  Hidden Sectors = [%lld]", static_cast<long long>(Get64(b + 64)));
      out.Line("  Total Sectors = [%lld]", static_cast<long long>(Get64(b + 72)));
      const uint32_t heap = Get32(b + 88), root = Get32(b + 96);
      out.Line("  Cluster Count = [%i]", static_cast<int>(Get32(b + 92)));
      out.Line("  Cluster Heap = [%i]", static_cast<int>(heap));
      out.Line("  FAT Sector No = [%i]", static_cast<int>(Get32(b + 80)));
      out.Line("  Sectors Per FAT = [%i]", static_cast<int>(Get32(b + 84)));
      out.Line("  Number Of Fats = [%i]", b[110]);
      // Cluster numbers start at 2, which is the first cluster of the heap. Root cluster 5 with 8
      // sectors per cluster and the heap at sector 4096 is sector 3 * 8 + 4096 = 4120. A number
      // below 2 shows the heap's start, as the subtraction would wrap.
      const long long rootSector = root >= 2 ? static_cast<long long>(root - 2) * spc + heap : heap;
      out.Line("  RootDir = [%i] (Sector %lld)", static_cast<int>(root), rootSector);
      out.Line("  Percent In Use = [%i]", b[112]);
      return;
    }
    default:
      out.Line(" Unknown File System");
      return;
  }
}

// Mount point of a node from /proc/self/mounts; empty when it is not mounted.
std::string MountPointOf(const std::string& node) {
  if (node.empty()) return std::string();
  std::ifstream in(UnderRoot("/proc/self/mounts"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string dev, dir;
    // The device name must match exactly, and the first matching mount is the one returned.
    if (ls >> dev >> dir && dev == node) return dir;
  }
  return std::string();
}

// Drive type, space and detail lines shared by the volume and the drive blocks.
void WriteVolumeBody(ReportText& out, std::vector<DiskRow>& disks, const VolumeRef& v, const char* openFail) {
  DiskRow& row = disks[v.disk];
  const bool removable = row.disk->Facts().removable;
  const int type = removable ? 2 : 3;
  out.Line(" DriveType = [%i] %s", type, removable ? "(REMOVABLE)" : "(FIXED)");
  const std::string mount = MountPointOf(v.node);
  struct statvfs sv;
  // An unmounted volume skips the query and gets the failure line, as does one whose query fails.
  if (!mount.empty() && ::statvfs(UnderRoot(mount).c_str(), &sv) == 0) {
    // Block counts are in units of f_frsize and are widened before multiplying. The free figure
    // uses f_bavail, the blocks open to unprivileged users.
    out.Line(" TotalBytes = [%lld]", static_cast<long long>(sv.f_blocks) * static_cast<long long>(sv.f_frsize));
    out.Line(" FreeBytes = [%lld]", static_cast<long long>(sv.f_bavail) * static_cast<long long>(sv.f_frsize));
  } else {
    out.Line(" * GetFreeSpace fail");
  }
  if (!row.object) {
    out.Line("%s", openFail);
    return;
  }
  const LayoutEntry& e = row.entries[v.entry];
  out.LineWithValue(" IOCTL_MOUNTDEV_QUERY_DEVICE_NAME = [", v.name, "]");
  WriteDeviceNumberLines(out, row.disk->Number(), e.number);
  out.Line(" PARTITION_INFORMATION_EX :");
  // A volume on a disk without a partition table has no style to show, so these lines are left
  // out.
  if (row.object->layoutKind == kLayoutMbr || row.object->layoutKind == kLayoutGpt) {
    out.Line("   Partition Style      = [%s]", row.object->layoutKind == kLayoutGpt ? "GPT" : "MBR");
    WriteEntryLines(out, e);
    WriteStyleLines(out, e);
  }
  out.Line(" IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS :");
  out.Line("  Disk=[%lu], Start=[%llu], Length=[%llu]", static_cast<unsigned long>(row.disk->Number()),
           static_cast<unsigned long long>(e.startBytes), static_cast<unsigned long long>(e.lengthBytes));
  // The geometry is that of the whole disk, not of the volume.
  WriteGeometryLines(out, *row.object, removable);
  WriteFileSystemLines(out, *row.object, e);
}

}  // namespace

// Gathers first and prints second, because the volume and drive blocks need the complete tables.
// The simulated machine and the device list are local here, so the records borrowed by the rows
// stay valid until the last line is written.
void WriteStorageSections(ReportText& out, const ReportInputs& inputs) {
  // The disk list: the simulated machine's disks, else sysfs.
  std::unique_ptr<clSimMachine> sim;
  // When this turns false the lists stay empty, yet the three blocks still appear, each with its
  // failure line.
  bool listed = true;
  if (!inputs.machineFile.empty()) {
    std::string error;
    listed = clSimMachine::Load(inputs.machineFile, sim, error) == 0;
  } else {
    struct stat st;
    listed = ::stat(UnderRoot("/sys/block").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  clDeviceList list(DeviceKind::Disk);
  if (listed) MergeDiskScan(list, sim ? sim->Scan() : ScanSysfsDisks());

  std::vector<DiskRow> disks;
  std::vector<VolumeRef> volumes;
  std::vector<clDisk*> records;
  for (clDevice* d : list.Records()) records.push_back(static_cast<clDisk*>(d));
  // Sorted by disk number, which also sets the order of the volumes in the second block.
  std::sort(records.begin(), records.end(), [](clDisk* a, clDisk* b) { return a->Number() < b->Number(); });
  for (clDisk* disk : records) {
    DiskRow row;
    row.disk = disk;
    if (sim) {
      row.system = sim->IsSystemDisk(*disk);
      row.spec = sim->SpecOf(*disk);
    } else {
      DiskIdentity id;
      std::string message;
      // Without a simulation, the system disk is the one that holds the root file system; a disk
      // that cannot be identified counts as not being it.
      row.system = IdentifyDisk(UnderRoot(disk->Facts().devPath), id, message) == 0 && HoldsRootFileSystem(id);
    }
    auto object = std::make_unique<clWinDiskObject>();
    // A disk that cannot be opened stays in the table without an object and is printed with a
    // failure line.
    if (object->Open(HostPathOf(disk->Facts()), false) == 0) {
      // The layout must be loaded and the object moved into the row before BuildEntries, which
      // reads both through the row.
      row.damage = LoadLayout(*object).damage;
      row.object = std::move(object);
      BuildEntries(row);
    }
    // Volumes: the used entries, named by their node when the machine has one.
    size_t used = 0;
    for (size_t i = 0; i < row.entries.size(); ++i) {
      const LayoutEntry& e = row.entries[i];
      if (e.empty || e.container) continue;
      VolumeRef v;
      // The row is added after this loop, so the present size is the index it will get.
      v.disk = disks.size();
      v.entry = i;
      // Matches nodes to entries by start offset. p.start counts 512-byte units even on disks with
      // larger sectors: 2048 units equal sector 256 of 4096 bytes, both at 1048576.
      for (const PartitionFacts& p : disk->Facts().partitions)
        if (p.start * 512 == e.startBytes && !p.devPath.empty()) {
          v.node = p.devPath;
          v.sysPath = disk->Facts().sysPath + "/" + p.name;
        }
      // Without a node the name is made from the disk path and the partition number, such as the
      // path followed by "#2".
      const std::string name = v.node.empty() ? disk->Facts().devPath + "#" + std::to_string(e.number) : v.node;
      v.name = Utf8ToUtf16(name);
      // Letters go to the used entries in order; links and empty entries take none.
      if (row.spec && used < row.spec->letters.size()) v.letter = row.spec->letters[used];
      ++used;
      row.volumes.push_back(volumes.size());
      volumes.push_back(std::move(v));
    }
    disks.push_back(std::move(row));
  }

  out.Line("Disk Class :");
  WriteClassFilters(out);
  out.Blank();
  if (!listed) {
    out.Line(" * Create DiskList fail !");
  } else {
    for (DiskRow& row : disks) {
      clDisk& disk = *row.disk;
      const DiskFacts& f = disk.Facts();
      out.Line(row.system ? "Disk [%i] (SystemDisk) :" : "Disk [%i] :", disk.Number());
      std::vector<char> letters;
      for (size_t vi : row.volumes)
        if (volumes[vi].letter) letters.push_back(volumes[vi].letter);
      std::sort(letters.begin(), letters.end());
      out.Line(" Drives = [%s]", LettersText(letters).c_str());
      NodeIdentity id;
      // A simulated disk has no place in the device tree. With the path left empty its handle is 0
      // and its ancestry ends at itself.
      if (f.sysPath.rfind("machine:", 0) != 0) id.sysPath = f.sysPath;
      id.friendlyName = f.model;
      id.instanceId = f.name;
      id.driverKey = f.identity;
      WriteDeviceLines(out, id);
      if (!row.object) {
        out.Line(" ** Open Disk fail !");
      } else {
        out.Line(" Storage Device Descriptor :");
        out.Line("  Vendor = [%s]", f.vendor.empty() ? "NULL" : f.vendor.c_str());
        out.Line("  Product = [%s]", f.model.empty() ? "NULL" : f.model.c_str());
        out.Line("  BusType = [%u] (%s)", f.bus, BusTypeName(f.bus));
        WriteDeviceNumberLines(out, disk.Number(), 0);
        WriteGeometryLines(out, *row.object, f.removable);
        const uint64_t length = row.object->CapacityBytes();
        out.Line(" DiskLength = [%lld] (%s)", static_cast<long long>(length), SizeText2(length).c_str());
        WriteLayout(out, row);
      }
      // Runs even when the disk could not be opened above, as it takes its own channel to the
      // device.
      WriteIdentify(out, disk);
      out.Blank();
    }
  }
  out.Blank();

  out.Line("Volume Class :");
  if (!listed) {
    out.Line(" * Create Volume List fail !");
  } else {
    for (const VolumeRef& v : volumes) {
      out.LineWithValue(" Volume [", v.name, "] :");
      NodeIdentity id;
      id.sysPath = v.sysPath;
      id.instanceId = Utf16ToUtf8(v.name);
      WriteDeviceLines(out, id);
      out.LineWithValue(" VolumeName = [", v.name, "]");
      WriteVolumeBody(out, disks, v, " * Open Volume fail");
      out.Blank();
    }
  }
  out.Blank();

  // Drive letters: only a simulated machine assigns them.
  if (!listed) {
    out.Line(" * Create DriveList fail !");
  } else {
    // Pointers into the volume table are fine here, since nothing is added to it any more.
    std::vector<const VolumeRef*> lettered;
    for (const VolumeRef& v : volumes)
      if (v.letter) lettered.push_back(&v);
    // Ordered by letter across all disks, unlike the volume block, which follows disk and entry
    // order.
    std::sort(lettered.begin(), lettered.end(), [](const VolumeRef* a, const VolumeRef* b) { return a->letter < b->letter; });
    for (const VolumeRef* v : lettered) {
      out.Line("%c:\\", v->letter);
      out.LineWithValue(" VolumeName = [", v->name, "]");
      // Repeats the body of the volume block under the drive letter, with a different text for a
      // failed open.
      WriteVolumeBody(out, disks, *v, " * Open Drive fail");
      out.Blank();
    }
  }
  out.Blank();
}

}  // namespace korv
