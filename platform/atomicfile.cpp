// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "platform/errors.h"

namespace korv {

namespace {

// Reads whole files with a size limit and replaces files through a temporary sibling that is
// renamed into place. WriteFileAtomic first compares the existing file with the new bytes, then
// creates, fills, syncs and renames, in that order. The write function is a process-wide atomic
// pointer, where null means the system's write.
std::atomic<WriteFunction> gWrite{nullptr};

int ReadAll(int fd, std::string& bytes, size_t maxBytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return LastErrorCode();
  // The callers open with O_NONBLOCK, so a FIFO does not hang the open; it gets this far and is
  // refused here.
  if (!S_ISREG(st.st_mode)) return ErrnoToCode(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return ErrnoToCode(EFBIG);
  bytes.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastErrorCode();
    }
    if (n == 0) return 0;
    // The size check above used a snapshot. The file may grow while it is read, so the limit is
    // checked again for each block.
    if (bytes.size() + static_cast<size_t>(n) > maxBytes) return ErrnoToCode(EFBIG);
    bytes.append(buf, static_cast<size_t>(n));
  }
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Builds a hidden name in the target's own folder, "d/a.txt" giving "d/.a.txt." plus 8 random
// characters, because rename cannot cross file systems.
std::string TempName(const std::string& path) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string out = folder + "." + name + ".";
  // The minus 1 leaves out the string's closing NUL, so the index stays within the 62 letters and
  // digits.
  for (int i = 0; i < 8; ++i) out += kChars[rng() % (sizeof kChars - 1)];
  return out;
}

int WriteAll(int fd, std::string_view bytes) {
  // Loaded once, so a replacement made during the loop does not affect this file.
  WriteFunction fn = gWrite.load();
  if (!fn) fn = &::write;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = fn(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastErrorCode();
    }
    // A write that moves nothing would otherwise repeat forever.
    if (n == 0) return ErrnoToCode(EIO);
    done += static_cast<size_t>(n);
  }
  return 0;
}

// True when path is a regular file (not a link) with these bytes and this mode.
bool AlreadyHolds(const std::string& path, std::string_view bytes, unsigned mode) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool same = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == (mode & 07777) &&
      static_cast<uint64_t>(st.st_size) == bytes.size()) {
    std::string old;
    // The limit is the expected length, so a file that has grown since fstat fails the read and
    // counts as different.
    same = ReadAll(fd, old, bytes.size()) == 0 && old == bytes;
  }
  ::close(fd);
  return same;
}

}  // namespace

void SetAtomicWriteFunction(WriteFunction fn) { gWrite.store(fn); }

int ReadWholeFileNoFollow(const std::string& path, std::string& bytes, size_t maxBytes) {
  bytes.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return LastErrorCode();
  int r = ReadAll(fd, bytes, maxBytes);
  ::close(fd);
  if (r != 0) bytes.clear();
  return r;
}

int WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
  if (path.empty() || path.back() == '/') return ErrnoToCode(EINVAL);
  if (AlreadyHolds(path, bytes, mode)) return 0;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = TempName(path);
    // O_EXCL makes a name that already exists fail with EEXIST, and only that error leads to
    // another random name.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd < 0 && errno != EEXIST) return LastErrorCode();
  }
  if (fd < 0) return ErrnoToCode(EEXIST);
  int r = 0;
  // The mode given to open is reduced by the umask, 0666 becoming 0644 under 022; fchmod sets the
  // exact bits.
  if (::fchmod(fd, mode & 07777) != 0) r = LastErrorCode();
  if (r == 0) r = WriteAll(fd, bytes);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (r == 0 && ::fsync(fd) != 0) r = LastErrorCode();
  // The descriptor is closed on failure too, but a close error does not replace an earlier one.
  if (::close(fd) != 0 && r == 0) r = LastErrorCode();
  if (r == 0 && ::rename(temp.c_str(), path.c_str()) != 0) r = LastErrorCode();
  if (r != 0) {
    ::unlink(temp.c_str());
    return r;
  }
  // The rename is a change to the folder, so the folder is synced as well to make the new name
  // last.
  int dfd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    if (::fsync(dfd) != 0) r = LastErrorCode();
    ::close(dfd);
  }
  return r;
}

}  // namespace korv
