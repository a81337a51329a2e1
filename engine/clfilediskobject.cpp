// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/clfilediskobject.h"

#include <fcntl.h>
#include <lzo/lzo1x.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "engine/imageformat.h"
#include "engine/imagewritebehind.h"
#include "engine/mbrgptformat.h"
#include "engine/mbrtable.h"
#include "engine/packahead.h"
#include "platform/endian.h"
#include "platform/errors.h"
#include "platform/fileutil.h"

namespace korv {

namespace {
// Free space a file system must keep beyond what the blocks on the second thread can need.
constexpr uint64_t kRoomMargin = 64u << 20;
}  // namespace

// Compression buffers of one image object. Each object has its own, so that two images (a source
// image read on one thread while a target image is written on another) never share one; an
// object itself is used by one thread at a time.
struct ImageCodec {
  // The block whose plain data one of the two buffers currently holds, so that a run of small
  // reads or patches inside one block reads and decompresses it once. The key is the whole index
  // entry: every change of a block's stored bytes changes or drops the key.
  struct HeldBlock {
    bool valid = false;
    ImageIndexEntry entry;
    const uint8_t* data = nullptr;
  };
  std::unique_ptr<uint8_t[]> in;    // kImageBlockMax: stored bytes read from a file; plain data to store
  std::unique_ptr<uint8_t[]> out;   // kImageCompressBound: compressor output; decompressed blocks
  std::unique_ptr<uint8_t[]> work;  // the LZO1X-1 compressor's dictionary
  HeldBlock held;
};

namespace {

int PrepareCodec(std::unique_ptr<ImageCodec>& codec) {
  if (codec) {
    codec->held.valid = false;
    return 0;
  }
  if (lzo_init() != LZO_E_OK) return kNoMemory;
  std::unique_ptr<ImageCodec> c(new (std::nothrow) ImageCodec);
  if (!c) return kNoMemory;
  c->in.reset(new (std::nothrow) uint8_t[kImageBlockMax]);
  c->out.reset(new (std::nothrow) uint8_t[kImageCompressBound]);
  c->work.reset(new (std::nothrow) uint8_t[LZO1X_1_MEM_COMPRESS]);
  if (!c->in || !c->out || !c->work) return kNoMemory;
  codec = std::move(c);
  return 0;
}

bool SameEntry(const ImageIndexEntry& a, const ImageIndexEntry& b) {
  return a.diskOffset == b.diskOffset && a.fileOffset == b.fileOffset && a.diskLength == b.diskLength &&
         a.storedLength == b.storedLength;
}

void DropHeld(std::unique_ptr<ImageCodec>& codec) {
  if (codec) codec->held.valid = false;
}

// Reads exactly `length` bytes at `offset`: 0, the mapped OS code, or 1 when the file ends first.
int PreadFull(int fd, void* buffer, size_t length, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    ssize_t n = ::pread(fd, p, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastErrorCode();
    }
    if (n == 0) return kDamaged;
    p += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<size_t>(n);
  }
  return 0;
}

int PwriteFull(int fd, const void* buffer, size_t length, uint64_t offset) {
  auto* p = static_cast<const uint8_t*>(buffer);
  while (length > 0) {
    ssize_t n = ::pwrite(fd, p, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastErrorCode();
    }
    if (n == 0) return ErrnoToCode(ENOSPC);
    p += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<size_t>(n);
  }
  return 0;
}

// What the trailer says, after the checks every reader makes.
struct Trailer {
  uint64_t fileSize = 0;
  bool isSystemDisk = false;
  uint32_t bytesPerSector = 0;
  uint64_t totalSectors = 0;
  uint64_t indexOffset = 0;
  uint32_t indexCount = 0;
};

// Reads and checks the trailer of an open file: larger than the trailer, magic, version,
// bytesPerSector != 0. 1 when a check fails, an OS code when the file cannot be read.
int ReadTrailer(int fd, Trailer& t) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return LastErrorCode();
  if (st.st_size <= static_cast<off_t>(kTrailerSize)) return kDamaged;
  t.fileSize = static_cast<uint64_t>(st.st_size);
  uint8_t raw[kTrailerSize];
  int r = PreadFull(fd, raw, kTrailerSize, t.fileSize - kTrailerSize);
  if (r != 0) return r;
  if (std::memcmp(raw + kTrlMagic, kImageMagic, kImageMagicSize) != 0) return kDamaged;
  if (raw[kTrlVersion] != kImageVersion) return kDamaged;
  t.bytesPerSector = Get32(raw + kTrlBytesPerSector);
  if (t.bytesPerSector == 0) return kDamaged;
  t.isSystemDisk = raw[kTrlSystemDisk] != 0;
  t.totalSectors = Get64(raw + kTrlTotalSectors);
  t.indexOffset = Get64(raw + kTrlIndexOffset);
  t.indexCount = Get32(raw + kTrlIndexCount);
  return 0;
}

// Checks the index read from a file before anything trusts it: every block covers 1..1 MiB of
// the disk inside the imaged disk, stores at most its disk length inside the file before the
// index, and the blocks are sorted by disk offset without overlapping.
bool IndexIsSound(const std::vector<ImageIndexEntry>& index, uint64_t diskEnd, uint64_t indexOffset) {
  uint64_t previousEnd = 0;
  for (const ImageIndexEntry& e : index) {
    if (e.diskLength == 0 || e.diskLength > kImageBlockMax) return false;
    if (e.storedLength == 0 || e.storedLength > e.diskLength) return false;
    if (e.diskOffset < previousEnd) return false;
    if (e.diskOffset > diskEnd || e.diskLength > diskEnd - e.diskOffset) return false;
    if (e.fileOffset > indexOffset || e.storedLength > indexOffset - e.fileOffset) return false;
    previousEnd = e.diskOffset + e.diskLength;
  }
  return true;
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

// Block-level work on one image object.
class ImageFileAccess {
 public:
  // Number of entries whose disk offset is <= offset: the entry holding offset, if any, is the
  // one before that position; a gap there ends at the entry at that position (or the disk end).
  static size_t UpperBound(const clFileDiskObject& d, uint64_t offset) {
    auto it = std::upper_bound(d.index_.begin(), d.index_.end(), offset,
                               [](uint64_t o, const ImageIndexEntry& e) { return o < e.diskOffset; });
    return static_cast<size_t>(it - d.index_.begin());
  }

  static bool Inside(const ImageIndexEntry& e, uint64_t offset) {
    return offset >= e.diskOffset && offset - e.diskOffset < e.diskLength;
  }

  // Makes the plain data of block e available in one of the shared buffers.
  static int LoadBlock(const clFileDiskObject& d, const ImageIndexEntry& e, const uint8_t*& data) {
    ImageCodec::HeldBlock& held = d.codec_->held;
    if (held.valid && SameEntry(held.entry, e)) {
      data = held.data;
      return 0;
    }
    held.valid = false;
    if (e.storedLength > e.diskLength || e.diskLength > kImageBlockMax) return kDamaged;
    int r = PreadFull(d.fd_, d.codec_->in.get(), e.storedLength, e.fileOffset);
    if (r != 0) return r;
    if (e.storedLength == e.diskLength) {
      data = d.codec_->in.get();
    } else {
      lzo_uint outLength = e.diskLength;
      int z = lzo1x_decompress_safe(d.codec_->in.get(), e.storedLength, d.codec_->out.get(), &outLength, nullptr);
      if (z != LZO_E_OK || outLength != e.diskLength) return kDamaged;
      data = d.codec_->out.get();
    }
    held = {true, e, data};
    return 0;
  }

  // Puts the plain data of block e into the input buffer (where it is patched before storing).
  static int LoadBlockForPatch(const clFileDiskObject& d, const ImageIndexEntry& e) {
    const uint8_t* data = nullptr;
    int r = LoadBlock(d, e, data);
    if (r != 0) return r;
    d.codec_->held.valid = false;  // the caller changes the data
    if (data != d.codec_->in.get()) std::memcpy(d.codec_->in.get(), data, e.diskLength);
    return 0;
  }

  enum class Place { kAppend, kInPlaceWhenFits };

  // The compression the writer made of exactly these bytes on another thread, if any. Sector 0 of
  // the disk is left out: a disk target in front of the image may stamp its signature into the
  // caller's buffer there after the compression was made.
  static const PackedChunk* OfferedPackFor(const uint8_t* plain, uint32_t length, uint64_t diskOffset) {
    const PackedChunk* ahead = OfferedPack();
    if (ahead && ahead->plain == plain && ahead->length == length && diskOffset != 0) return ahead;
    return nullptr;
  }

  // Stores `length` plain bytes as block e covering the disk from diskOffset: compressed when that
  // is shorter, else raw; in e's old place when asked and it fits, else at the write position.
  // fileHoldsRaw: the file already holds `plain` raw at e's file offset, so a raw result needs no
  // write. On success e describes the new block; on failure e is unchanged.
  static int StoreBlock(clFileDiskObject& d, ImageIndexEntry& e, uint64_t diskOffset, const uint8_t* plain,
                        uint32_t length, Place place, bool fileHoldsRaw = false) {
    ImageCodec& codec = *d.codec_;
    codec.held.valid = false;  // the output buffer is overwritten, the input buffer may be in flux
    uint32_t stored = length;
    const PackedChunk* ahead = OfferedPackFor(plain, length, diskOffset);
    const uint8_t* source = ahead ? ahead->packed : StoredForm(plain, length, codec.out.get(), codec.work.get(), stored);
    if (ahead) stored = ahead->packedLength;
    bool inPlace = place == Place::kInPlaceWhenFits && stored <= e.storedLength;
    uint64_t at = inPlace ? e.fileOffset : d.writePos_;
    if (!(inPlace && fileHoldsRaw && source == plain)) {
      int r = PwriteFull(d.fd_, source, stored, at);
      if (r != 0) return r;
    }
    if (!inPlace) {
      d.writePos_ += stored;
      if (d.behind_) d.behind_->Reposition(d.writePos_);
    }
    e.diskOffset = diskOffset;
    e.fileOffset = at;
    e.diskLength = length;
    e.storedLength = stored;
    if (plain == codec.in.get()) codec.held = {true, e, plain};
    return 0;
  }

  // Hands the new block [diskOffset, +length) to the second thread. False when the write call is
  // to store it itself: write-behind off or not to be had, a compression offered for exactly these
  // bytes, no sure room for it (near a full file system or the file size limit: the write call
  // then meets any refusal exactly as without the second thread), or an earlier failed block
  // write.
  static bool QueueBlock(clFileDiskObject& d, uint64_t diskOffset, const uint8_t* data, uint32_t length) {
    if (d.behindOff_ || !ImageWriteBehindEnabled()) return false;
    if (OfferedPackFor(data, length, diskOffset)) return false;  // already compressed: stored here
    if (!d.behind_) {
      std::unique_ptr<ImageWriteBehind> behind(new (std::nothrow) ImageWriteBehind);
      const int fd = d.fd_;
      const ImageBlockWriteFn testWrite = ImageBlockWriteForTest();
      auto write = [fd, testWrite](const void* p, size_t n, uint64_t at) {
        return testWrite ? testWrite(fd, p, n, at) : PwriteFull(fd, p, n, at);
      };
      if (!behind || !behind->Start(write, d.writePos_)) {
        d.behindOff_ = true;
        return false;
      }
      d.behind_ = std::move(behind);
    }
    uint64_t unwritten = 0;
    const uint64_t end = d.behind_->WorstEnd(&unwritten) + length;
    if (!RoomFor(d, end, unwritten + length)) return false;
    return d.behind_->Queue(diskOffset, data, length);
  }

  // Whether the file can surely grow to `end` bytes, `unwritten` of them not yet written: within
  // the process's file size limit, and the file system has room for the unwritten bytes and
  // kRoomMargin to spare. Near either limit the write call stores its block itself and meets any
  // refusal exactly as without the second thread.
  static bool RoomFor(clFileDiskObject& d, uint64_t end, uint64_t unwritten) {
    // The limit is asked every time: the process may lower it while the image is open.
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && end > limit.rlim_cur) return false;
    if (end <= d.reservedEnd_) return true;
    struct statvfs fs;
    if (::fstatvfs(d.fd_, &fs) != 0) return false;
    const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (room < kRoomMargin + unwritten) return false;
    // Checked again once the file has grown by what the margin leaves.
    d.reservedEnd_ = end + kRoomMargin / 2;
    return true;
  }

  // Waits for the blocks on the second thread and gives their index entries their places. 0, or
  // the failure of a block write, kept for every later call (the image cannot be finished after
  // it); the entries of blocks that were never stored are dropped then.
  static int Settle(clFileDiskObject& d) {
    if (!d.behind_) return 0;
    std::vector<ImageWriteBehind::Stored> stored;
    uint64_t writePos = 0;
    int r = d.behind_->Drain(stored, writePos);
    for (const ImageWriteBehind::Stored& s : stored) {
      const size_t p = UpperBound(d, s.diskOffset);
      if (p == 0 || d.index_[p - 1].diskOffset != s.diskOffset || d.index_[p - 1].storedLength != 0) {
        if (r == 0) r = kDamaged;  // not a block this object queued
        continue;
      }
      ImageIndexEntry& e = d.index_[p - 1];
      e.fileOffset = s.fileOffset;
      e.storedLength = s.storedLength;
      --d.pending_;
    }
    d.writePos_ = writePos;
    if (r != 0 && d.pending_ != 0) {
      d.index_.erase(std::remove_if(d.index_.begin(), d.index_.end(),
                                    [](const ImageIndexEntry& e) { return e.storedLength == 0; }),
                     d.index_.end());
      d.pending_ = 0;
    }
    return r;
  }

  // Makes room for one more entry: at least kIndexGrowth entries at a time, more as it grows so
  // that a large index is not copied over and over.
  static int ReserveEntry(clFileDiskObject& d) {
    if (d.index_.size() < d.index_.capacity()) return 0;
    size_t grow = std::max<size_t>(kIndexGrowth, d.index_.capacity() / 2);
    try {
      d.index_.reserve(d.index_.capacity() + grow);
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    } catch (const std::length_error&) {
      return kNoMemory;
    }
    return 0;
  }

  // Clears [from, to) inside entry e, which it does not cover wholly.
  static int ClearPiece(clFileDiskObject& d, ImageIndexEntry& e, uint64_t from, uint64_t to) {
    const uint64_t end = e.diskOffset + e.diskLength;
    const uint32_t within = static_cast<uint32_t>(from - e.diskOffset);
    const uint32_t n = static_cast<uint32_t>(to - from);
    if (from == e.diskOffset) {
      // The block now starts after the piece.
      int r = LoadBlockForPatch(d, e);
      if (r != 0) return r;
      uint32_t rest = e.diskLength - n;
      std::memmove(d.codec_->in.get(), d.codec_->in.get() + n, rest);
      return StoreBlock(d, e, to, d.codec_->in.get(), rest, Place::kInPlaceWhenFits);
    }
    if (to == end) {
      // The block ends where the piece starts. A raw block's first bytes are already in place.
      bool raw = e.storedLength == e.diskLength;
      int r = LoadBlockForPatch(d, e);
      if (r != 0) return r;
      return StoreBlock(d, e, e.diskOffset, d.codec_->in.get(), within, Place::kInPlaceWhenFits, raw);
    }
    const uint8_t* data = nullptr;
    int r = LoadBlock(d, e, data);
    if (r != 0) return r;
    if (AllZero(data + within, n)) return 0;
    r = LoadBlockForPatch(d, e);
    if (r != 0) return r;
    std::memset(d.codec_->in.get() + within, 0, n);
    return StoreBlock(d, e, e.diskOffset, d.codec_->in.get(), e.diskLength, Place::kInPlaceWhenFits);
  }

  // Deletes the file by its name, relative to its folder when it was made with CreateAt.
  static int RemoveOwnFile(const clFileDiskObject& d) {
    if (d.folderFd_ >= 0) return RemoveFileAt(d.folderFd_, d.leafName_);
    if (::unlink(d.fileName_.c_str()) != 0 && errno != ENOENT) return LastErrorCode();
    return 0;
  }

  // Forgets the folder of a CreateAt.
  static void DropFolder(clFileDiskObject& d) {
    if (d.folderFd_ >= 0) ::close(d.folderFd_);
    d.folderFd_ = -1;
    d.leafName_.clear();
  }

  // Closes the file; a file being written is deleted first.
  static int Release(clFileDiskObject& d) {
    if (d.behind_) {
      d.behind_->Stop();
      d.behind_.reset();
    }
    d.pending_ = 0;
    d.reservedEnd_ = 0;
    d.behindOff_ = false;
    int r = 0;
    if (d.fd_ >= 0) {
      if (d.writing_) r = RemoveOwnFile(d);
      ::close(d.fd_);
    }
    d.fd_ = -1;
    d.writing_ = false;
    DropHeld(d.codec_);
    return r;
  }

  // Writes the index at the write position and the trailer after it, cuts the file there and
  // flushes it.
  static int Finish(clFileDiskObject& d) {
    if (d.index_.size() > std::numeric_limits<uint32_t>::max()) return kNoMemory;
    const uint64_t indexBytes = static_cast<uint64_t>(d.index_.size()) * kIndexEntrySize;
    const uint64_t total = indexBytes + kTrailerSize;
    std::unique_ptr<uint8_t[]> tail(new (std::nothrow) uint8_t[total]);
    if (!tail) return kNoMemory;
    std::memset(tail.get(), 0, total);
    uint8_t* p = tail.get();
    for (const ImageIndexEntry& e : d.index_) {
      Put64(p + kIdxDiskOffset, e.diskOffset);
      Put64(p + kIdxFileOffset, e.fileOffset);
      Put32(p + kIdxDiskLength, e.diskLength);
      Put32(p + kIdxStoredLength, e.storedLength);
      p += kIndexEntrySize;
    }
    std::memcpy(p + kTrlMagic, kImageMagic, kImageMagicSize);
    p[kTrlVersion] = kImageVersion;
    p[kTrlSystemDisk] = d.isSystemDisk ? 1 : 0;
    Put32(p + kTrlBytesPerSector, d.bytesPerSector);
    Put64(p + kTrlTotalSectors, d.totalSectors);
    Put64(p + kTrlIndexOffset, d.writePos_);
    Put32(p + kTrlIndexCount, static_cast<uint32_t>(d.index_.size()));
    int r = PwriteFull(d.fd_, tail.get(), total, d.writePos_);
    if (r != 0) return r;
    if (::ftruncate(d.fd_, static_cast<off_t>(d.writePos_ + total)) != 0) return LastErrorCode();
    if (::fdatasync(d.fd_) != 0) return LastErrorCode();
    return 0;
  }
};

namespace {

// Flushes the folder that holds a file (its directory entry); 0 or the error code.
int SyncFolderOf(const std::string& fileName) {
  const size_t slash = fileName.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : fileName.substr(0, slash);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastErrorCode();
  int r = ::fsync(fd) == 0 ? 0 : LastErrorCode();
  ::close(fd);
  return r;
}

}  // namespace

clFileDiskObject::clFileDiskObject() = default;

clFileDiskObject::~clFileDiskObject() {
  ImageFileAccess::Release(*this);
  ImageFileAccess::DropFolder(*this);
}

int clFileDiskObject::Validate(const std::string& fileName) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LastErrorCode();
  Trailer t;
  int r = ReadTrailer(fd, t);
  ::close(fd);
  return r;
}

int clFileDiskObject::OpenRead(const std::string& fileName) {
  ImageFileAccess::Release(*this);
  ImageFileAccess::DropFolder(*this);
  index_.clear();
  int r = PrepareCodec(codec_);
  if (r != 0) return r;
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LastErrorCode();
  // Shared with other readers; refused while the image is being written, and it keeps a writer
  // from truncating it under us.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    r = LastErrorCode();
    ::close(fd);
    return r;
  }
  auto fail = [fd](int code) {
    ::close(fd);
    return code;
  };
  Trailer t;
  r = ReadTrailer(fd, t);
  if (r != 0) return fail(r);
  if (t.totalSectors > std::numeric_limits<uint64_t>::max() / t.bytesPerSector) return fail(kDamaged);
  // The index lies right before the trailer; this also bounds the count by the file size before
  // anything is allocated for it.
  const uint64_t indexEnd = t.fileSize - kTrailerSize;
  if (t.indexOffset > indexEnd) return fail(kDamaged);
  if (indexEnd - t.indexOffset != static_cast<uint64_t>(t.indexCount) * kIndexEntrySize) return fail(kDamaged);

  std::vector<ImageIndexEntry> index;
  try {
    index.reserve(std::max<size_t>(t.indexCount, kIndexGrowth));
    index.resize(t.indexCount);
  } catch (const std::bad_alloc&) {
    return fail(kNoMemory);
  } catch (const std::length_error&) {
    return fail(kNoMemory);
  }
  // Read the index through the input buffer, one buffer of entries at a time.
  codec_->held.valid = false;
  uint8_t* chunk = codec_->in.get();
  const uint32_t perChunk = kImageBlockMax / kIndexEntrySize;
  for (uint32_t done = 0; done < t.indexCount;) {
    uint32_t n = std::min(perChunk, t.indexCount - done);
    r = PreadFull(fd, chunk, static_cast<size_t>(n) * kIndexEntrySize,
                  t.indexOffset + static_cast<uint64_t>(done) * kIndexEntrySize);
    if (r != 0) return fail(r);
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* p = chunk + static_cast<size_t>(i) * kIndexEntrySize;
      ImageIndexEntry& e = index[done + i];
      e.diskOffset = Get64(p + kIdxDiskOffset);
      e.fileOffset = Get64(p + kIdxFileOffset);
      e.diskLength = Get32(p + kIdxDiskLength);
      e.storedLength = Get32(p + kIdxStoredLength);
    }
    done += n;
  }
  if (!IndexIsSound(index, t.totalSectors * t.bytesPerSector, t.indexOffset)) return fail(kDamaged);

  fileName_ = fileName;
  fd_ = fd;
  index_ = std::move(index);
  writePos_ = t.indexOffset;
  writing_ = false;
  bytesPerSector = t.bytesPerSector;
  totalSectors = t.totalSectors;
  isSystemDisk = t.isSystemDisk;
  heads = 255;
  canRead = true;
  canWrite = false;
  return 0;
}

int clFileDiskObject::Create(const std::string& fileName, uint32_t bytesPerSector_, uint64_t totalSectors_,
                             uint32_t heads_, bool isSystemDisk_) {
  int r = BeginCreate(bytesPerSector_, totalSectors_);
  if (r != 0) return r;
  // Not truncated before the lock is held: a file that another object has open stays intact.
  int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return LastErrorCode();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd, 0) != 0) {
    r = LastErrorCode();
    ::close(fd);
    return r;
  }
  fileName_ = fileName;
  AdoptCreated(fd, bytesPerSector_, totalSectors_, heads_, isSystemDisk_);
  return 0;
}

int clFileDiskObject::CreateAt(int folderFd, const std::string& name, const std::string& displayName,
                               uint32_t bytesPerSector_, uint64_t totalSectors_, uint32_t heads_, bool isSystemDisk_,
                               std::string* reason) {
  int r = BeginCreate(bytesPerSector_, totalSectors_);
  if (r != 0) return r;
  int folder = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (folder < 0) return LastErrorCode();
  int fd = -1;
  std::string why;
  r = CreateFileAt(folder, name, 0, fd, why);
  if (r == 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    r = LastErrorCode();
    why = "cannot lock \"" + name + "\"";
    ::close(fd);
    RemoveFileAt(folder, name);
  }
  if (r != 0 && reason) *reason = why;
  if (r != 0) {
    ::close(folder);
    return r;
  }
  folderFd_ = folder;
  leafName_ = name;
  fileName_ = displayName;
  AdoptCreated(fd, bytesPerSector_, totalSectors_, heads_, isSystemDisk_);
  return 0;
}

int clFileDiskObject::BeginCreate(uint32_t bytesPerSector_, uint64_t totalSectors_) {
  ImageFileAccess::Release(*this);
  ImageFileAccess::DropFolder(*this);
  index_.clear();
  if (bytesPerSector_ == 0 || totalSectors_ > std::numeric_limits<uint64_t>::max() / bytesPerSector_)
    return ErrnoToCode(EINVAL);
  return PrepareCodec(codec_);
}

void clFileDiskObject::AdoptCreated(int fd, uint32_t bytesPerSector_, uint64_t totalSectors_, uint32_t heads_,
                                    bool isSystemDisk_) {
  fd_ = fd;
  writePos_ = 0;
  writing_ = true;
  bytesPerSector = bytesPerSector_;
  totalSectors = totalSectors_;
  heads = heads_;
  isSystemDisk = isSystemDisk_;
  canRead = true;
  canWrite = true;
}

uint32_t clFileDiskObject::ReadBytes(void* buffer, uint64_t byteOffset, uint32_t length, int& error) {
  error = 0;
  if (fd_ < 0) {
    error = kNoDevice;
    return 0;
  }
  if (length == 0) return 0;
  const uint64_t diskEnd = CapacityBytes();
  if (byteOffset >= diskEnd) {
    error = kBeyondEnd;
    return 0;
  }
  if (pending_ != 0) {
    error = ImageFileAccess::Settle(*this);
    if (error != 0) return 0;
  }
  size_t p = ImageFileAccess::UpperBound(*this, byteOffset);
  if (p > 0 && ImageFileAccess::Inside(index_[p - 1], byteOffset)) {
    const ImageIndexEntry& e = index_[p - 1];
    uint32_t within = static_cast<uint32_t>(byteOffset - e.diskOffset);
    uint32_t n = std::min(length, e.diskLength - within);
    if (e.storedLength == e.diskLength) {
      // Raw: straight from the file.
      error = PreadFull(fd_, buffer, n, e.fileOffset + within);
      return error == 0 ? n : 0;
    }
    const uint8_t* data = nullptr;
    error = ImageFileAccess::LoadBlock(*this, e, data);
    if (error != 0) return 0;
    std::memcpy(buffer, data + within, n);
    return n;
  }
  uint64_t gapEnd = p < index_.size() ? index_[p].diskOffset : diskEnd;
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, gapEnd - byteOffset));
  std::memset(buffer, 0, n);
  return n;
}

uint32_t clFileDiskObject::WriteBytes(const void* buffer, uint64_t byteOffset, uint32_t length, int& error) {
  error = 0;
  if (fd_ < 0) {
    error = kNoDevice;
    return 0;
  }
  if (!writing_) {
    error = kNotPermitted;
    return 0;
  }
  if (length == 0) return 0;
  const uint64_t diskEnd = CapacityBytes();
  if (byteOffset >= diskEnd) {
    error = kBeyondEnd;
    return 0;
  }
  const auto* data = static_cast<const uint8_t*>(buffer);
  size_t p = ImageFileAccess::UpperBound(*this, byteOffset);
  if (p > 0 && ImageFileAccess::Inside(index_[p - 1], byteOffset)) {
    error = ImageFileAccess::Settle(*this);
    if (error != 0) return 0;
    ImageIndexEntry& e = index_[p - 1];
    uint32_t within = static_cast<uint32_t>(byteOffset - e.diskOffset);
    uint32_t n = std::min(length, e.diskLength - within);
    const uint8_t* old = nullptr;
    error = ImageFileAccess::LoadBlock(*this, e, old);
    if (error != 0) return 0;
    if (std::memcmp(old + within, data, n) == 0) return n;  // unchanged: nothing to write
    error = ImageFileAccess::LoadBlockForPatch(*this, e);
    if (error != 0) return 0;
    std::memcpy(codec_->in.get() + within, data, n);
    error = ImageFileAccess::StoreBlock(*this, e, e.diskOffset, codec_->in.get(), e.diskLength,
                                        ImageFileAccess::Place::kInPlaceWhenFits);
    return error == 0 ? n : 0;
  }
  // A gap: a new block of what fits before the next block (or the disk end).
  uint64_t gapEnd = p < index_.size() ? index_[p].diskOffset : diskEnd;
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({length, gapEnd - byteOffset, kImageBlockMax}));
  if (n == 0) {
    error = kBeyondEnd;
    return 0;
  }
  error = ImageFileAccess::ReserveEntry(*this);
  if (error != 0) return 0;
  ImageIndexEntry e;
  if (ImageFileAccess::QueueBlock(*this, byteOffset, data, n)) {
    // Its place in the file comes when the queue is drained.
    e.diskOffset = byteOffset;
    e.diskLength = n;
    index_.insert(index_.begin() + static_cast<std::ptrdiff_t>(p), e);  // capacity reserved
    ++pending_;
    return n;
  }
  error = ImageFileAccess::Settle(*this);
  if (error != 0) return 0;
  error = ImageFileAccess::StoreBlock(*this, e, byteOffset, data, n, ImageFileAccess::Place::kAppend);
  if (error != 0) return 0;
  index_.insert(index_.begin() + static_cast<std::ptrdiff_t>(p), e);  // capacity reserved: no allocation
  return n;
}

int clFileDiskObject::ClearSectors(uint64_t lba, uint64_t count) {
  if (!canWrite || !writing_) return kNotPermitted;
  if (fd_ < 0) return kNoDevice;
  if (count == 0) return 0;
  if (lba >= totalSectors || count > totalSectors - lba) return kBeyondEnd;
  int settled = ImageFileAccess::Settle(*this);
  if (settled != 0) return settled;
  const uint64_t from = lba * bytesPerSector;
  const uint64_t to = (lba + count) * bytesPerSector;

  // Entries wholly inside the range are contiguous (only the first and the last entry touched can
  // be partial): they are dropped together at the end, so indices stay valid meanwhile. Their
  // stored bytes stay in the file, no longer referenced.
  size_t k = ImageFileAccess::UpperBound(*this, from);
  if (k > 0 && ImageFileAccess::Inside(index_[k - 1], from)) --k;
  size_t dropFirst = 0;
  size_t dropCount = 0;
  int r = 0;
  for (; k < index_.size() && index_[k].diskOffset < to; ++k) {
    ImageIndexEntry& e = index_[k];
    uint64_t end = e.diskOffset + e.diskLength;
    uint64_t pieceFrom = std::max(from, e.diskOffset);
    uint64_t pieceTo = std::min(to, end);
    if (pieceFrom == e.diskOffset && pieceTo == end) {
      if (dropCount == 0) dropFirst = k;
      ++dropCount;
      continue;
    }
    r = ImageFileAccess::ClearPiece(*this, e, pieceFrom, pieceTo);
    if (r != 0) break;
  }
  if (dropCount > 0) {
    DropHeld(codec_);
    auto first = index_.begin() + static_cast<std::ptrdiff_t>(dropFirst);
    index_.erase(first, first + static_cast<std::ptrdiff_t>(dropCount));
  }
  return r;
}

int clFileDiskObject::DeleteLayout() {
  if (fd_ < 0) return kNoDevice;
  if (!writing_) return kNotPermitted;
  if (bytesPerSector < kBootSignature + 2) return ErrnoToCode(EINVAL);
  std::vector<uint8_t> sector(bytesPerSector);
  int r = ReadAll(sector.data(), 0, bytesPerSector);
  if (r != 0) return r;
  if (AllZero(sector.data() + kMbrEntries, kMbrEntriesEnd - kMbrEntries)) return 0;
  std::memset(sector.data() + kMbrEntries, 0, kMbrEntriesEnd - kMbrEntries);
  return WriteAll(sector.data(), 0, bytesPerSector);
}

int clFileDiskObject::SetLayout(const uint8_t* entries, int entryCount, uint32_t signature) {
  if (fd_ < 0) return kNoDevice;
  if (!writing_) return kNotPermitted;
  if (bytesPerSector < kBootSignature + 2) return ErrnoToCode(EINVAL);
  // Sector 0 and every extended boot record, exactly as a disk target receives them.
  return WriteMbrTableSectors(*this, entries, entryCount, signature);
}

const std::vector<ImageIndexEntry>& clFileDiskObject::Index() {
  ImageFileAccess::Settle(*this);  // a failure stays for the next write and for EndWrite
  return index_;
}

int clFileDiskObject::EndWrite(bool success) {
  if (fd_ < 0) return success ? kNoDevice : 0;
  if (!writing_) {
    // Opened for reading: nothing of the file changes.
    return ImageFileAccess::Release(*this);
  }
  if (!success) return ImageFileAccess::Release(*this);
  int r = ImageFileAccess::Settle(*this);
  if (r == 0) r = ImageFileAccess::Finish(*this);
  if (r != 0) {
    ImageFileAccess::Release(*this);  // deletes the unfinished file
    return r;
  }
  writing_ = false;
  behind_.reset();  // idle after Settle: the worker ends before the file closes
  int fd = fd_;
  fd_ = -1;
  DropHeld(codec_);
  if (::close(fd) != 0) {
    r = LastErrorCode();
    ImageFileAccess::RemoveOwnFile(*this);
    return r;
  }
  // The new file's name must survive a power loss as well as its data: flush its folder.
  if (folderFd_ >= 0)
    r = ::fsync(folderFd_) == 0 ? 0 : LastErrorCode();
  else
    r = SyncFolderOf(fileName_);
  if (r != 0) ImageFileAccess::RemoveOwnFile(*this);
  return r;
}

}  // namespace korv
