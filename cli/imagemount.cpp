// SPDX-License-Identifier: GPL-3.0-or-later
// image mount: the disk an image holds, as one read-only file DIR/disk.img through FUSE, until
// `fusermount3 -u DIR`. Reads are served single-threaded (the image's block cache is shared).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "engine/clfilediskobject.h"

#ifdef KORV_HAVE_FUSE3
// Serves an opened image as a one-file, read-only file system. ImageMountMain opens the image,
// publishes it in a global for the FUSE callbacks, and stays in fuse_main until the mount ends.
// The callbacks know two paths, the root folder and the disk file, and answer reads from the image
// object. Without FUSE support the arguments are still checked before the command is refused. The
// version macro must precede fuse.h, which selects its interface by it.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#endif

namespace korv::cli {

#ifdef KORV_HAVE_FUSE3
namespace {

constexpr char kFileName[] = "disk.img";
// Points at the local image of ImageMountMain and is not owned. It is set before fuse_main and
// cleared after it, so it is valid whenever a callback runs.
clFileDiskObject* g_image = nullptr;

int GetAttr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  if (path[0] == '/' && std::strcmp(path + 1, kFileName) == 0) {
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(g_image->CapacityBytes());
    st->st_blksize = 4096;
    return 0;
  }
  return -ENOENT;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*, enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, kFileName, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int Open(const char* path, struct fuse_file_info* fi) {
  if (path[0] != '/' || std::strcmp(path + 1, kFileName) != 0) return -ENOENT;
  // Anything but a read-only open fails here, whatever the file's mode bits say.
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  return 0;
}

int Read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info*) {
  if (path[0] != '/' || std::strcmp(path + 1, kFileName) != 0) return -ENOENT;
  const uint64_t end = g_image->CapacityBytes();
  // A read at or past the end returns 0, which is end of file. One that crosses the end is
  // shortened: with a capacity of 1,000,000, reading 4096 bytes at 999,000 returns 1,000.
  if (offset < 0 || static_cast<uint64_t>(offset) >= end) return 0;
  const uint64_t n = std::min<uint64_t>(size, end - static_cast<uint64_t>(offset));
  const int r = g_image->ReadAll(buf, static_cast<uint64_t>(offset), n);
  return r == 0 ? static_cast<int>(n) : -EIO;
}

}  // namespace
#endif

int ImageMountMain(int argc, char** argv, int first) {
  std::vector<std::string> args;
  bool foreground = false;
  for (int i = first; i < argc; ++i) {
    if (std::strcmp(argv[i], "--foreground") == 0)
      foreground = true;
    else
      args.push_back(argv[i]);
  }
  if (args.size() != 2) {
    std::fprintf(stderr, "korvanthel-cli: image mount takes an image and a folder\n");
    return kExitRefused;
  }
#ifdef KORV_HAVE_FUSE3
  clFileDiskObject image;
  int r = image.OpenRead(args[0]);
  if (r != 0) {
    std::fprintf(stderr, "korvanthel-cli: image mount: %s is not a readable image (error %d)\n", args[0].c_str(), r);
    return kExitRefused;
  }
  g_image = &image;
  struct fuse_operations ops {};
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  std::string fsname = "fsname=korvanthel:" + args[0];
  // FUSE splits the -o text at commas, so a comma in the image path would start a new option:
  // "a,b" is shown as "a_b".
  for (char& c : fsname)
    if (c == ',') c = '_';
  std::vector<std::string> fuseArgs = {"korvanthel-cli", args[1], "-s", "-o", "ro", "-o", fsname};
  if (foreground) fuseArgs.push_back("-f");
  std::vector<char*> argvFuse;
  // These pointers refer into fuseArgs, so it must not grow or change from here until fuse_main
  // returns; that is why -f is added earlier.
  for (std::string& a : fuseArgs) argvFuse.push_back(a.data());
  argvFuse.push_back(nullptr);
  r = fuse_main(static_cast<int>(argvFuse.size() - 1), argvFuse.data(), &ops, nullptr);
  g_image = nullptr;
  return r == 0 ? kExitOk : kExitErrors;
#else
  std::fprintf(stderr, "korvanthel-cli: image mount: this build has no FUSE (libfuse3) support\n");
  return kExitRefused;
#endif
}

}  // namespace korv::cli
