// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/unit/fat_testvolume.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "platform/endian.h"

namespace korv::test {

namespace {

// Link and FreeRun write this one value per kind, while the readers below accept a range of end
// marks.
uint32_t EndOfChain(FatKind k) { return k == FatKind::k12 ? 0xFFF : k == FatKind::k16 ? 0xFFFF : 0x0FFFFFFF; }

// Rotates the 8-bit sum right by one and adds the next name byte, over exactly 11 bytes with no
// terminator. For a name starting with "AB" the sum goes 0x41, then 0x80 + 0x20 + 0x42 = 0xE2.
// LongEntries stores it and Walk compares it to tie a long name to its short entry.
uint8_t Checksum(const uint8_t* name) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + name[i]);
  return sum;
}

// Long-name entries in stored order, written by hand (independent of the engine's encoder).
std::vector<uint8_t> LongEntries(const std::u16string& name, const std::string& shortName) {
  // Rounds up to 13 characters per entry: 13 characters need one entry, 14 need two.
  const size_t n = (name.size() + 12) / 13;
  std::vector<uint8_t> out(n * 32, 0);
  const uint8_t sum = Checksum(reinterpret_cast<const uint8_t*>(shortName.data()));
  // Byte offsets of the 13 two-byte characters. The gaps hold the attribute, type and checksum at
  // 11 to 13 and the cluster field at 26, which stays 0.
  static const int kPos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (size_t ord = 1; ord <= n; ++ord) {
    // The parts are stored last first, so part 1 ends up directly before the short entry. The last
    // part comes first on disk and carries the 0x40 flag.
    uint8_t* e = out.data() + 32 * (n - ord);
    e[0] = static_cast<uint8_t>(ord | (ord == n ? 0x40 : 0));
    e[11] = 0x0F;
    e[13] = sum;
    for (int i = 0; i < 13; ++i) {
      size_t k = (ord - 1) * 13 + i;
      // The name is followed by one 0 and then 0xFFFF filling. With 5 characters, index 5 is 0 and
      // 6 to 12 are 0xFFFF; a name of exactly 13 gets neither.
      uint16_t v = k < name.size() ? name[k] : k == name.size() ? 0 : 0xFFFF;
      Put16(e + kPos[i], v);
    }
  }
  return out;
}

}  // namespace

// Turns "README.TXT" into the 11-byte "README  TXT" that the directory methods expect. Overlong
// parts are cut to 8 and 3, and case is left alone. A dot in first position does not start an
// extension.
std::string ShortName(const std::string& dotted) {
  std::string base = dotted, ext;
  size_t dot = dotted.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    base = dotted.substr(0, dot);
    ext = dotted.substr(dot + 1);
  }
  base.resize(8, ' ');
  ext.resize(3, ' ');
  return base + ext;
}

// Fills the buffer from a xorshift generator, keeping the low byte of each state. The same seed
// gives the same bytes again, and a shorter pattern is the start of a longer one.
std::vector<uint8_t> Pattern(uint64_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 12345;
  for (uint64_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<uint8_t>(x);
  }
  return out;
}

// Lays out the reserved sectors, FAT copies, fixed root and data area in that order, then writes
// the boot sector and the first FAT entries into a zeroed image. FAT32 also gets its root
// directory from the cluster area, which needs the layout and SetFat to be usable first.
FatTestVolume::FatTestVolume(const FatSpec& s) : spec(s) {
  const bool f32 = spec.kind == FatKind::k32;
  if (spec.reservedSectors == 0) spec.reservedSectors = f32 ? 32 : 1;
  // FAT32 keeps its root in a cluster chain; zero entries make rootSectors 0, so the data area
  // starts right after the FATs.
  if (f32) spec.rootEntries = 0;
  const uint32_t bps = spec.bytesPerSector;
  const uint64_t rootSectors = (static_cast<uint64_t>(spec.rootEntries) * 32 + bps - 1) / bps;
  // FAT size: enough entries for every cluster the data area can hold.
  const double perEntry = spec.kind == FatKind::k12 ? 1.5 : spec.kind == FatKind::k16 ? 2 : 4;
  uint64_t guess = spec.totalSectors / spec.sectorsPerCluster + 2;
  // With 2880 sectors, one sector per cluster and FAT12, the guess is 2882 entries or 4323 bytes,
  // which rounds up to 9 sectors of 512. The guess ignores the space taken by the FATs and the
  // root, because that space is not known yet.
  fatSectors = static_cast<uint64_t>(guess * perEntry + bps - 1) / bps;
  rootSector = spec.reservedSectors + spec.fatCount * fatSectors;
  dataSector = rootSector + rootSectors;
  // Sectors left over at the end that do not fill a cluster belong to none. ReadFatImage derives
  // the kind from this count alone, so a spec must give fewer than 4085 clusters for FAT12, and
  // from 4085 to 65524 for FAT16, to be read back as the kind it names.
  clusterCount = (spec.totalSectors - dataSector) / spec.sectorsPerCluster;
  image.assign(spec.totalSectors * bps, 0);

  uint8_t* b = image.data();
  b[0] = 0xEB;
  b[1] = 0x3C;
  b[2] = 0x90;
  std::memcpy(b + 3, "TESTFAT ", 8);
  Put16(b + 11, static_cast<uint16_t>(bps));
  b[13] = static_cast<uint8_t>(spec.sectorsPerCluster);
  Put16(b + 14, static_cast<uint16_t>(spec.reservedSectors));
  b[16] = static_cast<uint8_t>(spec.fatCount);
  Put16(b + 17, static_cast<uint16_t>(spec.rootEntries));
  // Only one of the two sector counts is filled in; the other stays 0 from the zeroed image.
  // ReadFatImage takes the 16-bit field when it is nonzero and the 32-bit one otherwise.
  if (spec.totalSectors <= 0xFFFF && !f32)
    Put16(b + 19, static_cast<uint16_t>(spec.totalSectors));
  else
    Put32(b + 32, static_cast<uint32_t>(spec.totalSectors));
  b[21] = 0xF8;
  Put16(b + 24, 63);
  Put16(b + 26, 16);
  Put32(b + 28, spec.hiddenSectors);
  if (f32) {
    // The 16-bit FAT size at offset 22 stays 0 here, which ReadFatImage requires of a FAT32
    // volume.
    Put32(b + 36, static_cast<uint32_t>(fatSectors));
    // FSInfo is in sector 1 and the backup boot sector in sector 6; the copies to 6 * bps below
    // must match this second field.
    Put16(b + 48, 1);
    Put16(b + 50, 6);
    b[64] = 0x80;
    b[66] = 0x29;
    Put32(b + 67, 0x12345678);
    std::memcpy(b + 71, "NO NAME    ", 11);
    std::memcpy(b + 82, "FAT32   ", 8);
    // FSInfo with stale values and a boot code marker in sector 2.
    uint8_t* info = b + bps;
    Put32(info, 0x41615252);
    Put32(info + 484, 0x61417272);
    // The free count 7 and the next-free hint 3 are not computed from the FAT. ReadFatImage
    // returns them as fsInfoFree and fsInfoNext, so a test can see whether they were rewritten.
    Put32(info + 488, 7);
    Put32(info + 492, 3);
    Put32(info + 508, 0xAA550000);
    std::memcpy(b + 2 * bps, "SECTOR2 BOOT CODE", 17);
  } else {
    Put16(b + 22, static_cast<uint16_t>(fatSectors));
    b[36] = 0x80;
    b[38] = 0x29;
    Put32(b + 39, 0x12345678);
    std::memcpy(b + 43, "NO NAME    ", 11);
    std::memcpy(b + 54, spec.kind == FatKind::k12 ? "FAT12   " : "FAT16   ", 8);
  }
  // Offset 90 is the first byte after the FAT32 type string at 82 to 89, so the marker overwrites
  // no field for any of the kinds.
  std::memcpy(b + 90, "BOOT CODE", 9);
  // The signature stays at 510 even when sectors are larger than 512 bytes, and ReadFatImage looks
  // for it there.
  b[510] = 0x55;
  b[511] = 0xAA;
  if (f32) std::memcpy(b + 6 * bps, b, bps);

  // First FAT entries.
  SetFat(0, spec.kind == FatKind::k12 ? 0xFF8 : spec.kind == FatKind::k16 ? 0xFFF8 : 0x0FFFFFF8);
  // Entry 0 carries the media byte 0xF8 from offset 21 in its low byte, and entry 1 is all ones.
  // Neither stands for a data cluster.
  SetFat(1, spec.kind == FatKind::k12 ? 0xFFF : spec.kind == FatKind::k16 ? 0xFFFF : 0x0FFFFFFF);
  if (f32) {
    std::vector<uint32_t> root = Take(1);
    rootCluster = root[0];
    Link(root);
    Put32(b + 44, rootCluster);
    // The root cluster was patched into the boot sector after the first copy was made, so the
    // backup is copied again. Otherwise the two would differ and backupBootEqual would be false.
    std::memcpy(b + 6 * bps, b, bps);
  }
}

// Data clusters are numbered from 2, so cluster 2 lies at the start of the data area. Values below
// 2 would wrap in the subtraction and must not be passed.
uint64_t FatTestVolume::ClusterOffset(uint32_t c) const {
  return (dataSector + static_cast<uint64_t>(c - 2) * spec.sectorsPerCluster) * spec.bytesPerSector;
}

// Writes the entry to each FAT copy so that they stay equal, as ReadFatImage checks later. The
// entry number is not checked against the FAT size.
void FatTestVolume::SetFat(uint32_t n, uint32_t v) {
  for (uint32_t f = 0; f < spec.fatCount; ++f) {
    uint8_t* fat = image.data() + (spec.reservedSectors + f * fatSectors) * spec.bytesPerSector;
    switch (spec.kind) {
      case FatKind::k12: {
        uint8_t* p = fat + n * 3 / 2;
        uint16_t w = Get16(p);
        // An odd entry takes the upper 12 bits of the word and an even one the lower 12; the
        // remaining 4 bits belong to the neighbour and are kept. Setting entry 3 to 0x456 works at
        // byte 4 and gives 0x4560 plus the old low digit.
        w = (n & 1) ? static_cast<uint16_t>((w & 0xF) | (v << 4)) : static_cast<uint16_t>((w & 0xF000) | (v & 0xFFF));
        Put16(p, w);
        break;
      }
      case FatKind::k16: Put16(fat + n * 2, static_cast<uint16_t>(v)); break;
      case FatKind::k32: Put32(fat + n * 4, v); break;
    }
  }
}

// Reads the first FAT copy only, and returns FAT32 values with their top four bits, which
// Reader::Fat masks off.
uint32_t FatTestVolume::GetFat(uint32_t n) const {
  const uint8_t* fat = image.data() + spec.reservedSectors * spec.bytesPerSector;
  switch (spec.kind) {
    case FatKind::k12: {
      uint16_t w = Get16(fat + n * 3 / 2);
      return (n & 1) ? w >> 4 : w & 0xFFF;
    }
    case FatKind::k16: return Get16(fat + n * 2);
    case FatKind::k32: return Get32(fat + n * 4);
  }
  return 0;
}

// Hands out consecutive clusters from a cursor that only moves forward, so clusters freed by
// Delete are not given out again.
std::vector<uint32_t> FatTestVolume::Take(uint32_t count) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(cursor_++);
  // The last valid cluster is clusterCount + 1, so the cursor may reach clusterCount + 2. With 10
  // clusters, taking cluster 11 moves it to 12, and 12 - 2 = 10 still passes.
  if (cursor_ - 2 > clusterCount) throw std::runtime_error("test volume full");
  return out;
}

// Follows the order of the list, not the cluster numbers, which is how fragmented or backward
// chains are made: {5, 9, 6} links 5 to 9, 9 to 6 and ends at 6.
void FatTestVolume::Link(const std::vector<uint32_t>& clusters) {
  for (size_t i = 0; i < clusters.size(); ++i)
    SetFat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : EndOfChain(spec.kind));
}

std::vector<uint32_t> FatTestVolume::Chain(uint32_t first) const {
  std::vector<uint32_t> out;
  uint32_t c = first;
  const uint32_t end = spec.kind == FatKind::k12 ? 0xFF7 : spec.kind == FatKind::k16 ? 0xFFF7 : 0x0FFFFFF7;
  // Stops at a free or reserved entry, a bad-cluster mark or an end mark without telling them
  // apart, and a start of 0 gives an empty list. The size limit ends the walk when a chain loops.
  while (c >= 2 && c < end && out.size() <= clusterCount) {
    out.push_back(c);
    c = GetFat(c);
  }
  return out;
}

// Lists the image offset of each 32-byte slot in directory order. A directory's clusters may be
// scattered, so callers step through this list and do not add 32 to an offset. Apart from kRoot, a
// Dir is the first cluster of the folder.
std::vector<uint64_t> FatTestVolume::Slots(Dir dir) const {
  std::vector<uint64_t> out;
  const uint32_t bps = spec.bytesPerSector;
  if (dir == kRoot && spec.kind != FatKind::k32) {
    for (uint32_t i = 0; i < spec.rootEntries; ++i) out.push_back(rootSector * bps + 32ull * i);
    return out;
  }
  const uint32_t first = dir == kRoot ? rootCluster : dir;
  const uint32_t perCluster = spec.sectorsPerCluster * bps / 32;
  for (uint32_t c : Chain(first))
    for (uint32_t i = 0; i < perCluster; ++i) out.push_back(ClusterOffset(c) + 32ull * i);
  return out;
}

// Finds room for count entries in a row and returns the image offset of the first. Deleted entries
// start with 0xE5, not 0, so they count as used and are not filled again. A fixed root cannot grow
// and throws instead.
uint64_t FatTestVolume::FreeRun(Dir dir, uint32_t count) {
  for (;;) {
    std::vector<uint64_t> slots = Slots(dir);
    // Records go after the last used slot (like a driver appending).
    size_t last = 0;
    for (size_t i = 0; i < slots.size(); ++i)
      if (image[slots[i]] != 0) last = i + 1;
    if (last + count <= slots.size()) return slots[last];
    if (dir == kRoot && spec.kind != FatKind::k32) throw std::runtime_error("root full");
    // Grow the directory by one cluster taken from the cursor.
    std::vector<uint32_t> chain = Chain(dir == kRoot ? rootCluster : dir);
    uint32_t more = Take(1)[0];
    SetFat(chain.back(), more);
    SetFat(more, EndOfChain(spec.kind));
    // A zero first byte is what marks a slot as unused, so the new cluster must be cleared before
    // the next pass looks at it. That pass may add yet another cluster if the record still does
    // not fit.
    std::memset(image.data() + ClusterOffset(more), 0, spec.sectorsPerCluster * spec.bytesPerSector);
  }
}

// Builds the long-name entries and the short entry as one record, since they must be adjacent in
// slot order. The short name must already be the padded 11 bytes that ShortName returns; an empty
// long name gives a short entry alone.
void FatTestVolume::WriteRecord(Dir dir, const std::u16string& longName, const std::string& shortName,
                                uint8_t attributes, uint32_t firstCluster, uint32_t size) {
  std::vector<uint8_t> rec;
  if (!longName.empty()) rec = LongEntries(longName, shortName);
  std::vector<uint8_t> e(32, 0);
  std::memcpy(e.data(), shortName.data(), 11);
  e[11] = attributes;
  // The time values are fixed and differ from each other, so comparing FatItem::times shows a
  // field that was dropped or swapped.
  e[13] = 0x64;                        // creation tenths
  Put16(e.data() + 14, 0x5A3C);        // creation time
  Put16(e.data() + 16, 0x5A21);        // creation date
  Put16(e.data() + 18, 0x5A22);        // access date
  Put16(e.data() + 20, static_cast<uint16_t>(firstCluster >> 16));
  Put16(e.data() + 22, 0x6B5D);        // write time
  Put16(e.data() + 24, 0x5A23);        // write date
  Put16(e.data() + 26, static_cast<uint16_t>(firstCluster));
  Put32(e.data() + 28, size);
  rec.insert(rec.end(), e.begin(), e.end());
  const uint32_t count = static_cast<uint32_t>(rec.size() / 32);
  uint64_t at = FreeRun(dir, count);
  // Must run after FreeRun, which may have added a cluster to the directory; an earlier list would
  // lack the new slots. The record is then copied slot by slot because it can cross into a cluster
  // elsewhere in the image.
  std::vector<uint64_t> slots = Slots(dir);
  size_t index = std::find(slots.begin(), slots.end(), at) - slots.begin();
  for (uint32_t i = 0; i < count; ++i) std::memcpy(image.data() + slots[index + i], rec.data() + 32 * i, 32);
}

// Without a cluster list the file gets consecutive clusters from Take; a given list is linked in
// its own order. The cursor does not know about given clusters, so the caller must pick numbers
// that Take has not handed out and will not reach.
uint32_t FatTestVolume::AddFile(Dir dir, const std::u16string& longName, const std::string& shortName,
                                const std::vector<uint8_t>& data, uint8_t attributes, std::vector<uint32_t> clusters) {
  const uint64_t bpc = static_cast<uint64_t>(spec.sectorsPerCluster) * spec.bytesPerSector;
  const uint32_t need = static_cast<uint32_t>((data.size() + bpc - 1) / bpc);
  // An empty file takes no cluster and is recorded with first cluster 0, as Walk demands.
  if (clusters.empty() && need > 0) clusters = Take(need);
  if (!clusters.empty()) Link(clusters);
  // Stops at whichever ends first, the list or the data. Surplus clusters are linked but not
  // written, while a list that is too short leaves a chain shorter than the recorded size.
  for (size_t i = 0; i < clusters.size() && i * bpc < data.size(); ++i) {
    uint64_t n = std::min<uint64_t>(bpc, data.size() - i * bpc);
    std::memcpy(image.data() + ClusterOffset(clusters[i]), data.data() + i * bpc, n);
  }
  const uint32_t first = clusters.empty() ? 0 : clusters[0];
  WriteRecord(dir, longName, shortName, attributes, first, static_cast<uint32_t>(data.size()));
  return first;
}

// Returns the first cluster, which serves as the Dir for adding entries inside. The parameter
// clusterCount hides the volume's member of the same name and must be at least 1.
FatTestVolume::Dir FatTestVolume::AddFolder(Dir parent, const std::u16string& longName, const std::string& shortName,
                                            uint32_t clusterCount) {
  std::vector<uint32_t> clusters = Take(clusterCount);
  Link(clusters);
  const uint64_t bpc = static_cast<uint64_t>(spec.sectorsPerCluster) * spec.bytesPerSector;
  for (uint32_t c : clusters) std::memset(image.data() + ClusterOffset(c), 0, bpc);
  WriteRecord(parent, longName, shortName, 0x10, clusters[0], 0);
  uint8_t* d = image.data() + ClusterOffset(clusters[0]);
  std::memcpy(d, ".          ", 11);
  d[11] = 0x10;
  Put16(d + 26, static_cast<uint16_t>(clusters[0]));
  Put16(d + 20, static_cast<uint16_t>(clusters[0] >> 16));
  std::memcpy(d + 32, "..         ", 11);
  d[32 + 11] = 0x10;
  // A parent that is the root is written as 0, even on FAT32 where the root has a cluster number
  // of its own.
  uint32_t up = parent == kRoot ? 0 : parent;
  Put16(d + 32 + 26, static_cast<uint16_t>(up));
  Put16(d + 32 + 20, static_cast<uint16_t>(up >> 16));
  return clusters[0];
}

// A label is a short entry in the root with attribute 0x08, no cluster and no size. The text is
// padded or cut to 11 bytes.
void FatTestVolume::AddLabel(const std::string& label11) {
  std::string n = label11;
  n.resize(11, ' ');
  WriteRecord(kRoot, u"", n, 0x08, 0, 0);
}

// Appends the entries byte for byte, with no checksum or cluster handling, so odd or damaged
// records can be placed. The length should be a multiple of 32, as a partial entry at the end is
// dropped.
void FatTestVolume::AddRawEntries(Dir dir, const std::vector<uint8_t>& entries) {
  const uint32_t count = static_cast<uint32_t>(entries.size() / 32);
  uint64_t at = FreeRun(dir, count);
  std::vector<uint64_t> slots = Slots(dir);
  size_t index = std::find(slots.begin(), slots.end(), at) - slots.begin();
  for (uint32_t i = 0; i < count; ++i) std::memcpy(image.data() + slots[index + i], entries.data() + 32 * i, 32);
}

// Compares the padded 11-byte name and skips long-name entries, whose first bytes are name
// characters and not a short name. A name that is not found gives npos, the largest value.
uint64_t FatTestVolume::EntryOffset(Dir dir, const std::string& shortName) const {
  for (uint64_t off : Slots(dir))
    if (std::memcmp(image.data() + off, shortName.data(), 11) == 0 && image[off + 11] != 0x0F) return off;
  return std::string::npos;
}

void FatTestVolume::Delete(Dir dir, const std::string& shortName) {
  std::vector<uint64_t> slots = Slots(dir);
  for (size_t i = 0; i < slots.size(); ++i) {
    uint8_t* e = image.data() + slots[i];
    if (std::memcmp(e, shortName.data(), 11) != 0 || e[11] == 0x0F) continue;
    uint32_t first = Get16(e + 26) | (spec.kind == FatKind::k32 ? static_cast<uint32_t>(Get16(e + 20)) << 16 : 0);
    // Chain returns a finished list before the loop starts, so clearing the entries does not cut
    // the walk short. The data in the clusters stays as it was.
    for (uint32_t c : Chain(first)) SetFat(c, 0);
    e[0] = 0xE5;
    // Goes back over the long-name entries directly before the short one and stops at any other
    // entry or at one already deleted, so the neighbour's record is untouched.
    for (size_t j = i; j > 0 && image[slots[j - 1] + 11] == 0x0F && image[slots[j - 1]] != 0xE5; --j)
      image[slots[j - 1]] = 0xE5;
    return;
  }
  throw std::runtime_error("no such entry");
}

// --- independent reader ---

namespace {

// Holds references to the disk and the view, so both must outlive it. The sizes and kind in the
// view must be set before a method is used, and v.fat must be filled before ChainOf. start is the
// byte offset of the volume within the disk.
struct Reader {
  const std::vector<uint8_t>& disk;
  uint64_t start;
  FatImageView& v;

  const uint8_t* At(uint64_t sector) const { return disk.data() + start + sector * v.bytesPerSector; }
  uint64_t Bpc() const { return static_cast<uint64_t>(v.sectorsPerCluster) * v.bytesPerSector; }
  const uint8_t* Cluster(uint32_t c) const { return At(v.dataSector + static_cast<uint64_t>(c - 2) * v.sectorsPerCluster); }

  uint32_t Fat(const uint8_t* fat, uint32_t n) const {
    switch (v.kind) {
      case FatKind::k12: {
        uint16_t w = Get16(fat + n * 3 / 2);
        return (n & 1) ? w >> 4 : w & 0xFFF;
      }
      case FatKind::k16: return Get16(fat + n * 2);
      // The top four bits are not part of a FAT32 cluster number.
      case FatKind::k32: return Get32(fat + n * 4) & 0x0FFFFFFF;
    }
    return 0;
  }

  // Stricter than FatTestVolume::Chain: each number must lie in 2 to clusterCount + 1 and the
  // chain must close with an end mark. Free entries and bad-cluster marks fail the range test on
  // the next pass, and a loop fails once the list outgrows the volume.
  bool ChainOf(uint32_t first, std::vector<uint32_t>& chain) {
    chain.clear();
    const uint32_t end = v.kind == FatKind::k12 ? 0xFF8 : v.kind == FatKind::k16 ? 0xFFF8 : 0x0FFFFFF8;
    uint32_t c = first;
    while (true) {
      if (c < 2 || c > v.clusterCount + 1 || chain.size() > v.clusterCount) return false;
      chain.push_back(c);
      c = v.fat[c];
      if (c >= end) return true;
    }
  }

  // Goes through one directory's bytes, collecting long-name parts until their short entry
  // arrives, and calls itself for folders. An empty prefix means the root. A folder is added
  // before its contents, so parents come first in v.items.
  bool Walk(const std::vector<uint8_t>& dir, const std::u16string& prefix, int depth) {
    if (depth > 64) return false;
    std::vector<std::pair<int, std::u16string>> parts;
    uint8_t sum = 0;
    for (size_t off = 0; off + 32 <= dir.size(); off += 32) {
      const uint8_t* e = dir.data() + off;
      if (e[0] == 0) break;
      if (e[0] == 0xE5) {
        parts.clear();
        continue;
      }
      if (e[11] == 0x0F) {
        // The 0x40 flag marks the first stored part of a new name, so parts left from an earlier
        // name without a short entry are dropped.
        if (e[0] & 0x40) parts.clear();
        sum = e[13];
        std::u16string piece;
        static const int kPos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (int p : kPos) {
          char16_t ch = Get16(e + p);
          if (ch == 0 || ch == 0xFFFF) break;
          piece.push_back(ch);
        }
        parts.emplace_back(e[0] & 0x3F, piece);
        continue;
      }
      // Long-name entries also have bit 0x08 set in their 0x0F, so this test works only after they
      // have been handled above.
      if (e[11] & 0x08) {
        if (prefix.empty()) {
          std::string s(reinterpret_cast<const char*>(e), 11);
          while (!s.empty() && s.back() == ' ') s.pop_back();
          v.label.assign(s.begin(), s.end());
        }
        parts.clear();
        continue;
      }
      // Following "." or ".." would walk in circles. Only the exact dot entries match, so a name
      // that merely begins with a dot is kept.
      if (e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' '))) {
        parts.clear();
        continue;
      }
      std::u16string name;
      if (!parts.empty() && sum == Checksum(e)) {
        // The parts arrive last first; sorting by their number puts part 1 in front. If the
        // checksum does not match, the parts belong to another entry and the short name is used
        // instead.
        std::sort(parts.begin(), parts.end());
        for (auto& p : parts) name += p.second;
      } else {
        std::string base(reinterpret_cast<const char*>(e), 8), ext(reinterpret_cast<const char*>(e + 8), 3);
        while (!base.empty() && base.back() == ' ') base.pop_back();
        while (!ext.empty() && ext.back() == ' ') ext.pop_back();
        // Bits 0x08 and 0x10 of byte 12 say that the base or the extension is shown in lower case.
        if (e[12] & 0x08) for (auto& ch : base) ch = static_cast<char>(tolower(ch));
        if (e[12] & 0x10) for (auto& ch : ext) ch = static_cast<char>(tolower(ch));
        std::string n = ext.empty() ? base : base + "." + ext;
        name.assign(n.begin(), n.end());
      }
      parts.clear();
      FatItem item;
      item.path = prefix + u"\\" + name;
      item.attributes = e[11];
      item.size = Get32(e + 28);
      item.firstCluster = Get16(e + 26) | (v.kind == FatKind::k32 ? static_cast<uint32_t>(Get16(e + 20)) << 16 : 0);
      item.times.assign(e + 12, e + 20);
      // Leaves out bytes 20 and 21, which hold the high half of the first cluster on FAT32, so the
      // kept 12 bytes do not change when a file is moved.
      item.times.insert(item.times.end(), e + 22, e + 26);
      const bool folder = e[11] & 0x10;
      if (folder || item.size > 0) {
        if (!ChainOf(item.firstCluster, item.chain)) {
          v.problem = "bad chain at " + std::string(item.path.begin(), item.path.end());
          return false;
        }
      } else if (item.firstCluster != 0) {
        v.problem = "empty file with a cluster";
        return false;
      }
      std::vector<uint8_t> content;
      // Whole clusters are gathered, including the unused tail of the last one; for files it is
      // cut off at item.size below.
      for (uint32_t c : item.chain) content.insert(content.end(), Cluster(c), Cluster(c) + Bpc());
      size_t at = v.items.size();
      if (folder) {
        // "." must point at the folder, ".." at the parent (0 for the root).
        if (content.size() < 64 || std::memcmp(content.data(), ".          ", 11) != 0 ||
            std::memcmp(content.data() + 32, "..         ", 11) != 0) {
          v.problem = "folder without dot entries";
          return false;
        }
        v.items.push_back(item);
        if (!Walk(content, item.path, depth + 1)) return false;
      } else {
        if (content.size() < item.size) {
          v.problem = "chain shorter than the file";
          return false;
        }
        item.data.assign(content.begin(), content.begin() + item.size);
        v.items.insert(v.items.begin() + at, item);
      }
    }
    return true;
  }
};

}  // namespace

// Works from the disk bytes alone and takes nothing from FatTestVolume. On failure ok is not set
// and the view keeps what was read up to that point, in most cases with a reason in problem.
FatImageView ReadFatImage(const std::vector<uint8_t>& disk, uint64_t start) {
  FatImageView v;
  if (start + 512 > disk.size()) {
    v.problem = "no boot sector";
    return v;
  }
  const uint8_t* b = disk.data() + start;
  if (b[510] != 0x55 || b[511] != 0xAA) {
    v.problem = "no boot signature";
    return v;
  }
  v.bytesPerSector = Get16(b + 11);
  v.sectorsPerCluster = b[13];
  v.reservedSectors = Get16(b + 14);
  v.fatCount = b[16];
  v.rootEntries = Get16(b + 17);
  v.totalSectors = Get16(b + 19) ? Get16(b + 19) : Get32(b + 32);
  v.hiddenSectors = Get32(b + 28);
  v.fatSectors = Get16(b + 22) ? Get16(b + 22) : Get32(b + 36);
  // Later steps divide by the first two values, so zeros have to be turned away here.
  if (v.bytesPerSector == 0 || v.sectorsPerCluster == 0 || v.fatCount == 0) {
    v.problem = "bad parameter block";
    return v;
  }
  const uint64_t rootSectors = (v.rootEntries * 32ull + v.bytesPerSector - 1) / v.bytesPerSector;
  v.dataSector = v.reservedSectors + v.fatCount * v.fatSectors + rootSectors;
  if (v.dataSector >= v.totalSectors || start + v.totalSectors * v.bytesPerSector > disk.size()) {
    v.problem = "areas do not fit";
    return v;
  }
  v.clusterCount = (v.totalSectors - v.dataSector) / v.sectorsPerCluster;
  // The cluster count alone decides the kind: 4084 is still FAT12, 4085 is FAT16 and 65525 is
  // FAT32. The type string in the boot sector is not consulted.
  v.kind = v.clusterCount < 4085 ? FatKind::k12 : v.clusterCount < 65525 ? FatKind::k16 : FatKind::k32;
  if ((v.kind == FatKind::k32) != (Get16(b + 22) == 0)) {
    v.problem = "FAT size fields do not match the cluster count";
    return v;
  }
  Reader r{disk, start, v};
  const uint8_t* fat1 = r.At(v.reservedSectors);
  // Two more than the cluster count, so that a cluster number can be used directly as the index.
  v.fat.resize(v.clusterCount + 2);
  for (uint32_t c = 0; c < v.clusterCount + 2; ++c) v.fat[c] = r.Fat(fat1, c);
  v.fatsEqual = true;
  for (uint32_t f = 1; f < v.fatCount; ++f)
    if (std::memcmp(fat1, r.At(v.reservedSectors + f * v.fatSectors), v.fatSectors * v.bytesPerSector) != 0)
      v.fatsEqual = false;
  std::vector<uint8_t> root;
  if (v.kind == FatKind::k32) {
    v.rootCluster = Get32(b + 44);
    if (!r.ChainOf(v.rootCluster, v.rootChain)) {
      v.problem = "bad root chain";
      return v;
    }
    for (uint32_t c : v.rootChain) root.insert(root.end(), r.Cluster(c), r.Cluster(c) + r.Bpc());
    const uint8_t* info = r.At(Get16(b + 48));
    v.fsInfoFree = Get32(info + 488);
    v.fsInfoNext = Get32(info + 492);
    uint32_t backup = Get16(b + 50);
    // A backup sector of 0 means there is none, which counts as not equal.
    v.backupBootEqual = backup != 0 && std::memcmp(b, r.At(backup), 512) == 0;
  } else {
    const uint8_t* p = r.At(v.reservedSectors + v.fatCount * v.fatSectors);
    root.assign(p, p + v.rootEntries * 32ull);
  }
  if (!r.Walk(root, u"", 0)) return v;
  v.ok = true;
  return v;
}

// Expects a view that was read successfully, since chain numbers are used as indexes without a
// check. It is strict: fragmentation is reported as a problem too, once for each break in a chain.
std::vector<std::string> CheckConsistency(const FatImageView& v) {
  std::vector<std::string> problems;
  std::vector<int> owner(v.clusterCount + 2, 0);
  auto claim = [&](const std::vector<uint32_t>& chain, const std::u16string& path) {
    for (size_t i = 0; i < chain.size(); ++i) {
      // The counter is tested before it is raised, so the first owner passes and each further one
      // is reported.
      if (owner[chain[i]]++) problems.push_back("cross-linked cluster " + std::to_string(chain[i]));
      if (i > 0 && chain[i] != chain[i - 1] + 1)
        problems.push_back("fragmented: " + std::string(path.begin(), path.end()));
    }
  };
  claim(v.rootChain, u"\\");
  for (const FatItem& it : v.items) claim(it.chain, it.path);
  // Any nonzero entry that no chain claimed is reported, and that includes bad-cluster marks.
  for (uint32_t c = 2; c < v.clusterCount + 2; ++c)
    if (v.fat[c] != 0 && owner[c] == 0) problems.push_back("lost cluster " + std::to_string(c));
  if (!v.fatsEqual) problems.push_back("FATs differ");
  return problems;
}

}  // namespace korv::test
