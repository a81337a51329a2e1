// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/runselection.h"

#include <unistd.h>

#include <algorithm>

#include "devices/diskinuse.h"
#include "engine/clwindiskobject.h"
#include "platform/errors.h"
#include "platform/utf16.h"

namespace korv {

namespace {

// Turns a source path, partition choices and target paths into the RunSelection that
// RunCloneSequence consumes. IdentifyRunSource must come first, because OpenRunSource reads the
// identity it stored; the choices are then applied to the partition list, and MakeRunSelection
// ties source and targets together. Failures come back as a code or a text for the user, with
// system error codes worded by ErrorText.
std::string ErrorText(int code) {
  std::string t = Utf16ToUtf8(SystemErrorText(code));
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return "error " + std::to_string(code) + (t.empty() ? "" : " (" + t + ")");
}

}  // namespace

int IdentifyRunSource(const std::string& path, RunSource& out, std::string& refusal) {
  if (IsDirectoryPath(path)) {
    refusal = "source " + path + " is a directory, not a disk or an image file";
    return 2;
  }
  std::string message;
  if (IdentifyDisk(path, out.id, message) != 0) {
    refusal = "source " + message;
    return 2;
  }
  return 0;
}

// An open failure returns its own error code; a disk that opens but cannot be used returns 1. In
// both cases the refusal text is set.
int OpenRunSource(const std::string& path, RunSource& out, std::string& refusal) {
  int r = OpenSourceDisk(path, out.source);
  if (r != 0) {
    refusal = "cannot open source " + path + ": " + ErrorText(r);
    return r;
  }
  if (!out.source.layoutDamage.empty()) {
    refusal = "source " + path + " has a damaged partition table: " + out.source.layoutDamage;
    return 1;
  }
  if (out.source.disk->bytesPerSector != 512) {
    refusal = "source " + path + " has " + std::to_string(out.source.disk->bytesPerSector) +
              "-byte sectors; only 512-byte sectors are supported";
    return 1;
  }
  if (!out.source.isImage && out.id.isBlock && HoldsRootFileSystem(out.id)) out.source.disk->isSystemDisk = true;
  out.drives = BuildPartitionList(*out.source.disk);
  if (out.drives.empty()) {
    refusal = "source " + path + " has no partition to copy";
    return 1;
  }
  // This second system-disk test needs the partition list, so it can only follow
  // BuildPartitionList, while the root file system test above works from the disk's identity
  // alone.
  if (!out.source.isImage && AnyVolumeHoldsWindowsHive(out.drives)) out.source.disk->isSystemDisk = true;
  return 0;
}

// Splits at the first colon, so the path may hold more of them: "2:\a:b" gives 2 and "\a:b".
// Partition 0 passes here and is refused by ApplyPartitionChoices.
bool ParseExcludeText(const std::string& text, std::pair<int, std::string>& out) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  int n = 0;
  for (size_t i = 0; i < colon; ++i) {
    // Testing n before it grows keeps it at 1000009 or less, so a long row of digits cannot
    // overflow the int.
    if (text[i] < '0' || text[i] > '9' || n > 100000) return false;
    n = n * 10 + (text[i] - '0');
  }
  out = {n, text.substr(colon + 1)};
  return true;
}

// Choices take effect as the lists are walked, so a refusal leaves the earlier ones applied to the
// drives.
std::string ApplyPartitionChoices(std::vector<std::unique_ptr<clFunDrive>>& drives, const std::vector<int>& skip,
                                  const std::vector<std::pair<int, std::string>>& excludes) {
  const int count = static_cast<int>(drives.size());
  for (int n : skip) {
    // Numbers are 1-based: with three partitions, 3 reaches drives[2], while 0 and 4 are refused.
    if (n < 1 || n > count)
      return "--skip-partition " + std::to_string(n) + ": the source has " + std::to_string(count) + " partitions";
    drives[n - 1]->SetSelection(true, kMarkExcluded);
  }
  for (const auto& [n, path] : excludes) {
    if (n < 1 || n > count)
      return "--exclude " + std::to_string(n) + ":...: the source has " + std::to_string(count) + " partitions";
    FsKind kind = drives[n - 1]->Kind();
    if (kind != kFsFat12 && kind != kFsFat16 && kind != kFsFat32 && kind != kFsNtfs)
      return "--exclude " + std::to_string(n) + ":" + path + ": partition " + std::to_string(n) + " holds " +
             FsKindName(kind) + ", which is copied sector by sector (only FAT and NTFS copies leave files out)";
    drives[n - 1]->AddExcludedPath(Utf8ToUtf16(path));
  }
  bool anything = std::any_of(drives.begin(), drives.end(), [](const auto& d) { return d->Mark() != kMarkExcluded; });
  if (!anything) return "every partition of the source is skipped: nothing to copy";
  return {};
}

int OpenRunTarget(const std::string& path, std::unique_ptr<clCustomDiskObject>& out, std::string& refusal) {
  // Held locally until every check has passed; a refusal destroys the disk object and leaves `out`
  // untouched.
  auto disk = std::make_unique<clWinDiskObject>();
  int r = disk->Open(path, true);
  if (r != 0) {
    refusal = r == 170 ? "target " + path + " is in use (busy): " + ErrorText(r)
                       : "cannot open target " + path + " for writing: " + ErrorText(r);
    return r;
  }
  if (disk->bytesPerSector != 512) {
    refusal = "target " + path + " has " + std::to_string(disk->bytesPerSector) +
              "-byte sectors; only 512-byte sectors are supported";
    return 1;
  }
  if (disk->totalSectors == 0) {
    refusal = "target " + path + " is empty (0 bytes)";
    return 1;
  }
  out = std::move(disk);
  return 0;
}

RunSelection MakeRunSelection(RunSource& source, std::vector<std::unique_ptr<clCustomDiskObject>> targets,
                              const std::string& imagePath, bool useSnapshots) {
  RunSelection selection;
  selection.sourceDisk = source.source.disk.get();
  for (auto& d : source.drives) selection.volumes.push_back(d.get());
  // Needs selection.volumes filled first, since the names are matched to it index by index.
  selection.volumeNames = SnapshotVolumeNames(source.id, source.source.isImage, selection.volumes);
  selection.targetDisks = std::move(targets);
  selection.targetImagePath = imagePath;
  selection.useSnapshots = useSnapshots && ::geteuid() == 0;
  return selection;
}

}  // namespace korv
