// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/unit/fault_rig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "devices/sourcedisk.h"
#include "engine/jobassembly.h"
#include "engine/layout.h"
#include "engine/ntfs/ntfsfilerecords.h"
#include "engine/ntfs/ntfsformat.h"
#include "engine/ntfs/ntfsvolumereader.h"
#include "platform/endian.h"
#include "tests/unit/fat_testvolume.h"
#include "tests/unit/ntfs_testvolume.h"

namespace korv::test {

namespace {

// Lays out a source disk in memory, turns it and the added targets into a clone job, and checks
// the result byte by byte. The constructor writes the boot record and partitions and notes where
// their structures lie in absolute source sectors. Build then passes the targets on and adds each
// partition's target extent to the same facts, so targets must be added before it, and Run and the
// comparison helpers only make sense after it. Source and target references share one step
// counter, through which a test picks the transfer to cancel at.
void FillRaw(MemDisk& d, uint64_t first, uint64_t count, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 7;
  for (uint64_t l = first; l < first + count; ++l)
    for (uint32_t i = 0; i < 512; ++i) {
      x = x * 1103515245u + 12345u;
      // The low bits of this kind of generator repeat after short periods, so the byte comes from
      // bits 16 to 23.
      d.Sector(l)[i] = static_cast<uint8_t>(x >> 16);
    }
  // Something that is certainly not a boot sector signature.
  d.Sector(first)[510] = 0x12;
}

void BuildFat(MemDisk& disk, PartFacts& f) {
  FatSpec spec;
  spec.kind = FatKind::k16;
  spec.sectorsPerCluster = 1;
  spec.rootEntries = 512;
  spec.totalSectors = f.sectors;
  FatTestVolume v(spec);
  v.AddLabel("FAULTS");
  const uint32_t file = v.AddFile(FatTestVolume::kRoot, u"root file.bin", ShortName("ROOTFI~1.BIN"), Pattern(9000, 1));
  FatTestVolume::Dir docs = v.AddFolder(FatTestVolume::kRoot, u"Documents", ShortName("DOCUME~1"));
  v.AddFile(docs, u"", ShortName("A.TXT"), Pattern(1500, 2));
  v.AddFile(docs, u"", ShortName("B.TXT"), Pattern(20000, 3));
  v.AddFile(FatTestVolume::kRoot, u"", ShortName("LAST.BIN"), Pattern(4000, 4));
  // The volume is built in its own buffer and copied unchecked, so the partition must lie wholly
  // inside the source disk.
  std::copy(v.image.begin(), v.image.end(), disk.data.begin() + f.start * 512);
  f.fatLba = f.start + v.spec.reservedSectors;
  f.rootLba = f.start + v.rootSector;
  f.folderLba = f.start + v.ClusterOffset(docs) / 512;
  // With one sector per cluster, 9000 bytes take 18 sectors, so the fourth sector from the start
  // is still file data when the clusters are consecutive.
  f.fileDataLba = f.start + v.ClusterOffset(file) / 512 + 3;
}

void BuildNtfs(MemDisk& disk, PartFacts& f) {
  NtfsTestVolume v(f.sectors);
  const uint32_t docs = v.Folder(NtfsTestVolume::kRoot, u"Docs");
  v.ForceLargeIndex(docs);
  v.File(NtfsTestVolume::kRoot, u"small.txt", {'h', 'i'});
  const uint32_t big = v.File(docs, u"big.bin", Pattern(100000, 5), 3);
  v.File(docs, u"other.bin", Pattern(30000, 6));
  // The volume must be on the disk before the reader below opens it through the view.
  v.Write(disk, f.start);
  f.mftLba = f.start + v.RecordOffset(big) / 512;
  f.indexLba = f.start + v.IndexAllocationOffset(docs) / 512;
  // Where the big file's data lies: through the reader, as a driver would find it.
  MemDiskView view(disk, f.start, f.sectors);
  int error = 0;
  auto reader = clNtfsVolumeReader::Open(view, error);
  NtfsFileRecords records;
  if (reader && reader->ReadFileRecords(big, records) == 0) {
    std::vector<AttrLocation> at = FindAttributes(records, ntfs::kAttrData, u"");
    ClusterList list;
    // If a step of this lookup fails, fileDataLba stays 0, meaning not applicable. With 4096-byte
    // clusters, a run starting at cluster 100 gives start + 100 * 8 + 1, one sector into the data.
    if (!at.empty() && MergedRuns(records, at, list, 0) == RunsError::kNone && !list.Runs().empty())
      f.fileDataLba = f.start + list.Runs()[0].first * (v.BytesPerCluster() / 512) + 1;
  }
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

JobRig::JobRig(uint64_t sectors, const std::vector<PartSpec>& specs) : source(sectors) {
  char tmpl[] = "/tmp/korv-faultXXXXXX";
  const char* base = std::getenv("TMPDIR");
  std::string t = std::string(base && *base ? base : "/tmp") + "/korv-faultXXXXXX";
  std::vector<char> name(t.begin(), t.end());
  name.push_back('\0');
  // mkdtemp fills in the X characters in place, hence the writable buffers. If both attempts fail
  // the rig works in /tmp itself, which the destructor must then leave alone.
  dir_ = ::mkdtemp(name.data()) ? name.data() : (::mkdtemp(tmpl) ? tmpl : "/tmp");

  uint8_t* mbr = source.Sector(0);
  for (size_t i = 0; i < 446; ++i) mbr[i] = static_cast<uint8_t>(0x40 + i * 3);  // boot code
  Put32(mbr + 440, 0x5EC7F00D);
  Put16(mbr + 444, 0);
  std::memset(mbr + 446, 0, 64);
  for (uint64_t l = 1; l < 63; ++l) std::memset(source.Sector(l), static_cast<int>(0xB0 + l % 16), 512);
  // Advances for raw partitions only, so two of them differ and a mix-up between them shows in
  // RawCopied.
  uint32_t seed = 1;
  for (size_t i = 0; i < specs.size(); ++i) {
    const PartSpec& s = specs[i];
    PartFacts f;
    f.start = s.start;
    f.sectors = s.sectors;
    uint8_t type = 0x83;
    switch (s.content) {
      case PartContent::kRaw:
        FillRaw(source, s.start, s.sectors, seed++);
        break;
      case PartContent::kFat16:
        type = 0x06;
        BuildFat(source, f);
        break;
      case PartContent::kNtfs:
        type = 0x07;
        BuildNtfs(source, f);
        break;
      case PartContent::kBlank:
        break;
    }
    // At most four specs fit: the fourth entry ends at 446 + 64 = 510, where the signature begins.
    uint8_t* e = mbr + 446 + 16 * i;
    e[4] = type;
    Put32(e + 8, static_cast<uint32_t>(s.start));
    Put32(e + 12, static_cast<uint32_t>(s.sectors));
    parts.push_back(f);
  }
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  source.diskSignature = 0x5EC7F00D;
  sourceRef = std::make_unique<DiskRef>(source, &steps);
  sourceRef->canWrite = false;
  sourceRef->diskSignature = ReadDiskSignature(*sourceRef);
  LoadLayout(*sourceRef);
  drives = BuildPartitionList(*sourceRef);
}

JobRig::~JobRig() {
  // The job goes first because it works with the rig's source reference and drives. The root step
  // and the abort flag outlive the rig, so they are reset for the next test.
  job.reset();
  SetRunRootStep(nullptr);
  Aborted.store(false);
  std::error_code ec;
  if (dir_ != "/tmp") std::filesystem::remove_all(dir_, ec);
}

MemDisk& JobRig::AddTarget(uint64_t sectors) {
  targets.push_back(std::make_unique<MemDisk>(sectors));
  return *targets.back();
}

bool JobRig::Build() {
  CloneJobInput input;
  input.sourceDisk = sourceRef.get();
  for (auto& d : drives) input.volumes.push_back(d.get());
  targetRefs.clear();
  for (auto& t : targets) {
    auto ref = std::make_unique<DiskRef>(*t, &steps);
    targetRefs.push_back(ref.get());
    input.targetDisks.push_back(std::move(ref));
  }
  for (auto& t : otherTargets) input.targetDisks.push_back(std::move(t));
  otherTargets.clear();
  if (useImage_) input.targetImagePath = ImagePath();
  input.rootStep = &root;
  input.leaveOutBase.resultFolder = u"/nonexistent-result-folder";
  job = CreateDiskProcess(input);
  if (!job) return false;
  size_t k = 0;
  for (auto& p : job->processes) {
    if (!p) continue;
    // k only moves forward, so processes must come in partition order. With parts at 63, 5000 and
    // 9000 and processes for 63 and 9000, the middle part is passed over and keeps targetSectors
    // 0.
    for (; k < parts.size(); ++k)
      if (parts[k].start == p->source->partitionStart) break;
    if (k == parts.size()) return false;
    parts[k].targetStart = p->target->partitionStart;
    parts[k].targetSectors = p->target->geometry.totalSectors;
  }
  return true;
}

bool JobRig::Run() {
  Aborted.store(false);
  SetRunRootStep(&root);
  const uint64_t cancelAt = steps.cancelAt;
  steps.Reset(cancelAt);
  runResult = job->Run();
  // The details image is also written after a failed run, and writing it does not affect the
  // returned result.
  if (!IsCancelled()) job->WriteDetailsImage(DetailsPath());
  return runResult;
}

std::vector<std::pair<uint64_t, uint64_t>> JobRig::AllowedWrites() const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  uint64_t first = ~0ull;
  for (const PartFacts& f : parts)
    if (f.targetSectors) {
      out.emplace_back(f.targetStart, f.targetSectors);
      first = std::min(first, f.targetStart);
    }
  // A first partition at 2048 allows sectors 0 to 62, one at 32 allows 0 to 31, and no partition
  // at all allows 63 sectors.
  out.emplace_back(0, std::min<uint64_t>(first, 63));
  return out;
}

bool JobRig::RawCopied(const MemDisk& target, size_t j) const {
  const PartFacts& f = parts[j];
  // A target smaller than the source fails before the comparison. Extra sectors of a larger target
  // are not looked at.
  return f.targetSectors >= f.sectors &&
         std::memcmp(target.data.data() + f.targetStart * 512, source.data.data() + f.start * 512, f.sectors * 512) == 0;
}

bool JobRig::FirstSectorZero(const MemDisk& target, size_t j) const {
  const uint8_t* s = target.data.data() + parts[j].targetStart * 512;
  return std::all_of(s, s + 512, [](uint8_t b) { return b == 0; });
}

}  // namespace korv::test
