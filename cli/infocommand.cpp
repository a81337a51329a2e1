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
#include "cli/targetcheck.h"
#include "devices/sourcedisk.h"
#include "engine/clfilediskobject.h"
#include "engine/jobassembly.h"
#include "engine/layout.h"
#include "engine/mbrgptformat.h"
#include "platform/endian.h"
#include "platform/errors.h"
#include "platform/formatutil.h"
#include "platform/utf16.h"

namespace korv::cli {

namespace {

std::string ErrorText(int code) {
  std::string t = Utf16ToUtf8(SystemErrorText(code));
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return "error " + std::to_string(code) + (t.empty() ? "" : " (" + t + ")");
}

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

void PrintLayout(clCustomDiskObject& disk) {
  std::printf("Sectors:        %" PRIu64 " x %u bytes (%s)\n", disk.totalSectors, disk.bytesPerSector,
              SizeText2(disk.CapacityBytes()).c_str());
  std::printf("Layout:         %s\n", LayoutName(disk.layoutKind));
  std::printf("Disk signature: %08X\n", disk.diskSignature);
  if (disk.layoutKind == kLayoutGpt && disk.layout.size() >= kGptLayoutArray)
    std::printf("Disk GUID:      %s\n", GuidText(disk.layout.data() + kGptDiskGuid).c_str());
  std::printf("System disk:    %s\n", disk.isSystemDisk ? "yes" : "no");

  std::vector<UsedEntry> used = UsedLayoutEntries(disk);
  std::vector<std::unique_ptr<clFunDrive>> drives = BuildPartitionList(disk);
  std::printf("\n%-3s %-38s %12s %12s %-11s %16s %16s\n", "N", "Type", "Start", "Sectors", "File system",
              "Used bytes", "Minimum bytes");
  uint64_t required = 0;
  for (size_t i = 0; i < drives.size() && i < used.size(); ++i) {
    clFunDrive& d = *drives[i];
    std::string type;
    if (disk.layoutKind == kLayoutGpt) {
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
  }
  if (required != 0) required += 0x800000;
  std::printf("\nRequired target size: %s bytes (%s)\n", ThousandsTextNarrow(required).c_str(),
              SizeText2(required).c_str());
}

}  // namespace

int RunInfo(const std::string& path) {
  SourceDisk source;
  int r = OpenSourceDisk(path, source);
  if (r != 0) {
    std::fprintf(stderr, "korvanthel-cli: cannot open %s: %s\n", path.c_str(), ErrorText(r).c_str());
    return kExitRefused;
  }
  std::printf("Source:         %s%s\n", path.c_str(), source.isImage ? " (image)" : "");
  if (!source.isImage) {
    std::vector<std::unique_ptr<clFunDrive>> drives = BuildPartitionList(*source.disk);
    if (AnyVolumeHoldsWindowsHive(drives) || HoldsRootFileSystem(path)) source.disk->isSystemDisk = true;
  }
  PrintLayout(*source.disk);
  return kExitOk;
}

int RunImageInfo(const std::string& file) {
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
    if (e.storedLength < e.diskLength) ++compressed;
  }
  std::printf("Image:          %s\n", file.c_str());
  std::printf("Format version: 1\n");
  std::printf("Blocks:         %zu (%zu compressed)\n", image.Index().size(), compressed);
  std::printf("Data stored:    %s bytes for %s bytes of disk data\n", ThousandsTextNarrow(stored).c_str(),
              ThousandsTextNarrow(covered).c_str());
  image.diskSignature = ReadDiskSignature(image);
  LoadLayout(image);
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
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "korvanthel-cli: cannot create %s: %s\n", out.c_str(), ErrorText(LastErrorCode()).c_str());
    return kExitErrors;
  }
  auto fail = [&](const std::string& what, int code) {
    std::fprintf(stderr, "korvanthel-cli: %s: %s\n", what.c_str(), ErrorText(code).c_str());
    ::close(fd);
    ::unlink(out.c_str());
    return kExitErrors;
  };
  const uint64_t size = image.CapacityBytes();
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail("cannot size " + out, LastErrorCode());
  // Only stored blocks hold data; everything else stays a hole. Zero pieces of a block stay holes too.
  std::vector<uint8_t> buf(kMaxTransfer);
  constexpr size_t kPiece = 4096;
  static const uint8_t kZero[kPiece] = {};
  for (const auto& e : image.Index()) {
    if (e.diskOffset >= size) break;
    uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(e.diskLength, size - e.diskOffset));
    r = image.ReadAll(buf.data(), e.diskOffset, len);
    if (r != 0) return fail("cannot read " + file, r);
    for (uint32_t off = 0; off < len; off += kPiece) {
      uint32_t n = std::min<uint32_t>(kPiece, len - off);
      if (std::memcmp(buf.data() + off, kZero, n) == 0) continue;
      const uint8_t* p = buf.data() + off;
      uint64_t at = e.diskOffset + off;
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
  if (::fdatasync(fd) != 0) return fail("cannot flush " + out, LastErrorCode());
  ::close(fd);
  std::printf("Exported %s bytes to %s\n", ThousandsTextNarrow(size).c_str(), out.c_str());
  return kExitOk;
}

}  // namespace korv::cli
