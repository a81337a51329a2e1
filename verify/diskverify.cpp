// SPDX-License-Identifier: GPL-3.0-or-later
#include "verify/diskverify.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "devices/clfundrive.h"
#include "devices/sourcedisk.h"
#include "engine/leaveout.h"
#include "engine/ntfs/bootfixups.h"
#include "platform/errors.h"
#include "platform/formatutil.h"
#include "platform/utf16.h"
#include "verify/layoutcheck.h"
#include "verify/volumetree.h"

namespace korv {

namespace {

// Compares a source disk with its copy and hands each finding to a callback. VerifyDiskCopy lists
// the selected source partitions, checks the target's partition table, then pairs the k-th copied
// partition with the k-th target partition. FAT and NTFS pairs go through CompareVolumeTrees,
// other file systems through CompareRaw, and both add to the same DiskVerifySummary. Both disks
// need their layout loaded beforehand. The text functions turn results into messages, and
// OpenCopyUncached drops cached pages before it opens the copy to be compared.
constexpr uint64_t kChunk = 0x100000;

bool IsFileLevel(FsKind kind) { return kind == kFsFat12 || kind == kFsFat16 || kind == kFsFat32 || kind == kFsNtfs; }

// Byte comparison of the first `length` bytes of two partition views.
void CompareRaw(clCustomDriveObject& s, clCustomDriveObject& t, uint64_t length, int number,
                const std::function<void(const DiskDifference&)>& report, DiskVerifySummary& summary) {
  // A geometry without a sector size counts as 512, which also keeps the divisions below from
  // dividing by zero.
  const uint32_t bps = s.geometry.bytesPerSector ? s.geometry.bytesPerSector : 512;
  std::vector<uint8_t> a(kChunk), b(kChunk);
  uint64_t firstDiff = ~0ull, chunksDiffering = 0;
  for (uint64_t at = 0; at < length; at += kChunk) {
    const uint64_t n = std::min(kChunk, length - at);
    // Reads take whole sectors, so the last piece is rounded up: 1000 bytes at 512 per sector read
    // 2 sectors. The comparison still covers only n bytes, because what follows the partition's
    // length is not part of it.
    const uint64_t sectors = (n + bps - 1) / bps;
    int r = s.ReadSectors(a.data(), at / bps, sectors);
    if (r != 0) {
      report({number, u"", "source unreadable at byte " + std::to_string(at) + " (error " + std::to_string(r) + ")"});
      return;
    }
    r = t.ReadSectors(b.data(), at / bps, sectors);
    if (r != 0) {
      report({number, u"", "target unreadable at byte " + std::to_string(at) + " (error " + std::to_string(r) + ")"});
      return;
    }
    if (std::memcmp(a.data(), b.data(), n) != 0) {
      if (firstDiff == ~0ull) {
        // The scan needs no bound, since memcmp has just shown that some byte below n differs.
        uint64_t i = 0;
        while (a[i] == b[i]) ++i;
        firstDiff = at + i;
      }
      // Pieces are counted and reading goes on, so a badly differing partition yields one message
      // and not one for each piece.
      ++chunksDiffering;
    }
    summary.counts.bytes += n;
  }
  if (chunksDiffering)
    report({number, u"", "partition bytes differ from byte " + std::to_string(firstDiff) + " (" +
                             std::to_string(chunksDiffering) + " MiB pieces differ)"});
}

}  // namespace

int VerifyDiskCopy(clCustomDiskObject& source, const std::vector<clFunDrive*>& drives, clCustomDiskObject& target,
                   const std::function<void(const DiskDifference&)>& report, DiskVerifySummary& summary) {
  // Differences are counted here, so every report in this function must go through emit and not
  // straight to the callback, or the total would be too low.
  auto emit = [&](const DiskDifference& d) {
    ++summary.differences;
    report(d);
  };
  std::vector<int> copied;  // 1-based source numbers
  // Position in this list decides the pairing. With three partitions and the second excluded it
  // holds 1 and 3, so target partition 2 is compared with source partition 3.
  for (size_t i = 0; i < drives.size(); ++i)
    if (drives[i]->HasSelection() && drives[i]->Mark() != kMarkExcluded) copied.push_back(static_cast<int>(i) + 1);
  if (copied.empty()) return kBadParameter;

  // The table check depends on the source's layout kind: a target that lost its table is reported,
  // while a source disk without an MBR or GPT asks for none. Place 0 stands for the table.
  if (source.layoutKind == kLayoutMbr || source.layoutKind == kLayoutGpt)
    for (const std::string& p : CheckDiskLayout(target)) emit({0, u"", p});

  std::vector<std::unique_ptr<clFunDrive>> targets = BuildPartitionList(target);
  for (size_t k = 0; k < copied.size(); ++k) {
    const int number = copied[k];
    clFunDrive& s = *drives[number - 1];
    if (k >= targets.size()) {
      emit({number, u"", "no target partition (the target layout holds " + std::to_string(targets.size()) +
                             " partitions)"});
      continue;
    }
    clFunDrive& t = *targets[k];
    const FsKind kind = s.Kind();
    // This test follows the one for a missing target, so even an unformatted partition needs its
    // counterpart, though its content is not compared.
    if (kind == kFsNone) {
      ++summary.unformatted;
      continue;
    }
    ++summary.partitions;
    if (!IsFileLevel(kind)) {
      // A larger target is fine, as only the source's length is compared. A smaller one is
      // reported at once, before any read could run past its end.
      if (t.ByteLength() < s.ByteLength()) {
        emit({number, u"", "target partition of " + std::to_string(t.ByteLength()) + " bytes is smaller than the " +
                               std::to_string(s.ByteLength()) + " source bytes"});
        continue;
      }
      CompareRaw(s.View(), t.View(), s.ByteLength(), number, emit, summary);
      continue;
    }
    int error = 0;
    std::unique_ptr<clVolumeTree> st = OpenVolumeTree(s.View(), kind, error);
    if (!st) {
      emit({number, u"", std::string("the source file system cannot be read (error ") + std::to_string(error) + ")"});
      continue;
    }
    const FsKind targetKind = t.Kind();
    // FAT12, FAT16 and FAT32 may stand in for each other, since files are compared and not the
    // on-disk form. NTFS pairs only with NTFS.
    const bool sameFamily = (kind == kFsNtfs) == (targetKind == kFsNtfs) && IsFileLevel(targetKind);
    std::unique_ptr<clVolumeTree> tt = sameFamily ? OpenVolumeTree(t.View(), targetKind, error) : nullptr;
    if (!tt) {
      emit({number, u"", std::string("the target partition holds no readable ") + FsKindName(kind) +
                             " file system (found " + FsKindName(targetKind) + ")"});
      continue;
    }
    // The list is built from the selection and exclusions of this partition, so paths left out on
    // purpose are not reported as missing.
    LeaveOutContext context;
    context.hasSelection = s.HasSelection();
    context.excludedPaths = s.ExcludedPaths();
    const std::vector<std::u16string> list = BuildLeaveOutList(context);
    TreeCompareOptions options;
    options.ntfsFacts = kind == kFsNtfs;
    if (kind == kFsNtfs) {
      // The copy rewrites the partition offsets in the boot configuration for the target layout.
      const uint32_t signature = source.diskSignature;
      const uint32_t bpc = 4096;
      options.rewrites = [](std::u16string_view path) {
        const std::u16string_view inVolume = PathWithoutDrive(path);
        return IsBcdPath(inVolume) || IsReAgentPath(inVolume);
      };
      // Called with the source file's bytes in memory. They are changed the way the copy changes
      // them, then compared with the target. The lambdas refer to locals of this loop, so they
      // must not outlive the CompareVolumeTrees call below.
      options.rewrite = [&, signature](std::u16string_view path, std::vector<uint8_t>& data) {
        // Translates a source partition's start into that of its target, using the same pairing as
        // the outer loop. An offset that matches no copied partition gives false.
        SourceOffsetMap map = [&](uint64_t sourceOffset, uint64_t& targetOffset) {
          for (size_t j = 0; j < copied.size() && j < targets.size(); ++j)
            if (drives[copied[j] - 1]->ByteOffset() == sourceOffset) {
              targetOffset = targets[j]->ByteOffset();
              return true;
            }
          return false;
        };
        if (IsBcdPath(PathWithoutDrive(path))) {
          FixBcd(data.data(), data.size(), signature, map);
          return;
        }
        std::vector<uint8_t> changed;
        uint64_t newLength = 0;
        // The result comes in a separate buffer and may have another length, so it is cut to
        // newLength before it replaces the data. On false the source bytes stay as they were.
        if (FixReAgent(data.data(), data.size(), bpc, map, changed, newLength)) {
          changed.resize(newLength);
          data.swap(changed);
        }
      };
    }
    CompareVolumeTrees(*st, *tt, list, options,
                       [&](const VerifyDifference& d) { emit({number, d.path, d.what}); }, summary.counts);
  }
  // Target partitions beyond the copied ones have no source number, so they are reported under
  // place 0.
  for (size_t k = copied.size(); k < targets.size(); ++k)
    emit({0, u"", "target partition " + std::to_string(k + 1) + " has no source partition"});
  return 0;
}

std::string DifferenceText(const DiskDifference& d) {
  std::string where = d.partition == 0 ? "partition table" : "partition " + std::to_string(d.partition);
  if (!d.path.empty()) where += ": " + Utf16ToUtf8(d.path);
  return where + ": " + d.what;
}

std::string SummaryText(const DiskVerifySummary& s) {
  return "verified " + std::to_string(s.partitions) + (s.partitions == 1 ? " partition, " : " partitions, ") +
         ThousandsTextNarrow(s.counts.files) + (s.counts.files == 1 ? " file, " : " files, ") + SizeText2(s.counts.bytes) +
         ": " +
         (s.differences == 0 ? std::string("no differences")
                             : ThousandsTextNarrow(s.differences) + (s.differences == 1 ? " difference" : " differences"));
}

void DropCachedPages(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a pipe or an unready device. A failed open is
  // ignored because dropping the cache is only a help. Offset and length 0 in the advice mean the
  // whole file, and pages not yet written back stay cached.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

int OpenCopyUncached(const std::string& path, SourceDisk& out) {
  DropCachedPages(path);
  return OpenSourceDisk(path, out);
}

}  // namespace korv
