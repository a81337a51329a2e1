// SPDX-License-Identifier: GPL-3.0-or-later
// ls and extract: the folders and files of a FAT or NTFS partition of a disk, a raw disk image or
// an image, read through the file-system walk without mounting anything.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/jsontext.h"
#include "devices/sourcedisk.h"
#include "platform/errors.h"
#include "platform/formatutil.h"
#include "platform/utf16.h"
#include "verify/volumetree.h"

namespace korv::cli {

namespace {

// Lists or copies out what a volume holds. LsMain and ExtractMain both parse their arguments, let
// OpenVolumePath open the partition and look the path up with FindTreeEntry; ls then prints the
// entries, while extract hands them to a clExtractor. That class recurses between Folder and
// Entry, with File copying one data stream at a time. Host files are made relative to open folder
// descriptors, and a problem with one item is reported and counted while the others go on.
constexpr uint64_t kChunk = 0x100000;
constexpr uint32_t kAttrEncrypted = 0x4000;

int Refuse(const char* command, const std::string& why) {
  std::fprintf(stderr, "korvanthel-cli: %s: %s\n", command, why.c_str());
  return kExitRefused;
}


std::string TimeText(int64_t t) {
  // Zero stands for no time here, and SetTime skips it too. Other values are seconds since 1970
  // shown in UTC: 86400 gives "1970-01-02 00:00:00".
  if (t == 0) return "-";
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// An open source partition: the disk, its partition records and the walk over one of them.
struct OpenedVolume {
  // Members are destroyed in reverse order, so the tree goes before the drive records whose view
  // it was opened on, and the disk goes last. Keep this order.
  SourceDisk disk;
  std::vector<std::unique_ptr<clFunDrive>> drives;
  std::unique_ptr<clVolumeTree> tree;
};

// Parses "N:\PATH" and opens partition N of SRC. 0, or the exit status of a refusal.
int OpenVolumePath(const char* command, const std::string& src, const std::string& spec, OpenedVolume& v,
                   std::u16string& path) {
  const size_t colon = spec.find(':');
  int n = 0;
  // A colon at index 1 to 4 allows one to four digits, so n stays at or below 9999 and cannot
  // overflow. In "2:\docs" the colon is at 1 and the backslash at 2.
  if (colon == std::string::npos || colon == 0 || colon > 4 || colon + 1 >= spec.size() || spec[colon + 1] != '\\')
    return Refuse(command, "takes N:\\PATH (partition number, then a path starting with \"\\\")");
  for (size_t i = 0; i < colon; ++i) {
    if (spec[i] < '0' || spec[i] > '9') return Refuse(command, "takes N:\\PATH with a partition number N");
    n = n * 10 + (spec[i] - '0');
  }
  path = Utf8ToUtf16(spec.substr(colon + 1));
  int r = OpenSourceDisk(src, v.disk);
  if (r != 0) return Refuse(command, "cannot open " + src + " (error " + std::to_string(r) + ")");
  v.drives = BuildPartitionList(*v.disk.disk);
  // Partition numbers count from 1 while drives is indexed from 0, so "0:\" passes the digit check
  // and is refused here.
  if (n < 1 || n > static_cast<int>(v.drives.size()))
    return Refuse(command, "partition " + std::to_string(n) + ": " + src + " has " + std::to_string(v.drives.size()) +
                               " partitions");
  clFunDrive& d = *v.drives[n - 1];
  const FsKind kind = d.Kind();
  if (kind != kFsFat12 && kind != kFsFat16 && kind != kFsFat32 && kind != kFsNtfs)
    return Refuse(command, "partition " + std::to_string(n) + " holds " + FsKindName(kind) +
                               ": only FAT and NTFS partitions can be browsed");
  int error = 0;
  v.tree = OpenVolumeTree(d.View(), kind, error);
  if (!v.tree) {
    std::fprintf(stderr, "korvanthel-cli: %s: partition %d: the file system cannot be read (error %d)\n", command, n,
                 error);
    return kExitErrors;
  }
  return 0;
}

void PrintEntry(const TreeEntry& e, bool json, bool& firstJson) {
  const std::string name = Utf16ToUtf8(e.name);
  if (json) {
    // The comma goes before each object but the first; the caller's flag carries that state from
    // call to call.
    std::string j = firstJson ? "" : ", ";
    firstJson = false;
    j += "{\"name\": " + JsonString(name) + ", \"short_name\": " +
         (e.shortName.empty() ? std::string("null") : JsonString(Utf16ToUtf8(e.shortName))) +
         ", \"folder\": " + (e.folder ? "true" : "false") + ", \"size\": " + std::to_string(e.size) +
         ", \"attributes\": " + std::to_string(e.attributes) + ", \"modified\": " + std::to_string(e.modified) +
         ", \"streams\": [";
    for (size_t i = 0; i < e.streams.size(); ++i)
      j += (i ? ", " : "") + std::string("{\"name\": ") + JsonString(Utf16ToUtf8(e.streams[i].name)) +
           ", \"size\": " + std::to_string(e.streams[i].size) + "}";
    j += "]}";
    std::printf("%s", j.c_str());
    return;
  }
  std::printf("%-5s %16s  %s  %s", e.folder ? "<DIR>" : "", e.folder ? "" : ThousandsTextNarrow(e.size).c_str(),
              TimeText(e.modified).c_str(), name.c_str());
  if (!e.shortName.empty() && e.shortName != e.name) std::printf("  [%s]", Utf16ToUtf8(e.shortName).c_str());
  std::printf("\n");
  for (const TreeStream& s : e.streams)
    std::printf("%-5s %16s  %19s  %s:%s\n", "", ThousandsTextNarrow(s.size).c_str(), "", name.c_str(),
                Utf16ToUtf8(s.name).c_str());
}

// A volume name as a host file name: refused when it cannot be one without leaving its folder.
bool HostName(const std::u16string& name, std::string& out) {
  out = Utf16ToUtf8(name);
  if (out.empty() || out == "." || out == "..") return false;
  // A slash would lead into another folder, and a zero byte would end the name early once it is
  // passed on as a C string.
  for (char c : out)
    if (c == '/' || c == '\0') return false;
  return true;
}

// Holds the state of one extraction: the totals that ExtractMain prints, the folder ids met so far
// and one 1 MiB buffer. File can reuse the buffer for every stream because it never recurses.
class clExtractor {
 public:
  clExtractor(clVolumeTree& tree, bool streams) : tree_(tree), streams_(streams), buffer_(kChunk) {}

  int errors = 0;
  uint64_t files = 0, folders = 0, bytes = 0;

  // Returning void lets the void methods write "return Problem(...)" to give up on one item; the
  // count decides the exit status at the end.
  void Problem(const std::u16string& path, const std::string& what) {
    ++errors;
    std::fprintf(stderr, "korvanthel-cli: extract: %s: %s\n", Utf16ToUtf8(path).c_str(), what.c_str());
  }

  // The contents of a folder into the open host folder dirFd.
  void Folder(const TreeEntry* folder, int dirFd, const std::u16string& path) {
    std::vector<TreeEntry> items;
    int r = tree_.List(folder, items);
    if (r != 0) return Problem(path.empty() ? u"\\" : path, "folder cannot be read (error " + std::to_string(r) + ")");
    for (const TreeEntry& e : items) Entry(e, dirFd, path + u"\\" + e.name);
  }

  void Entry(const TreeEntry& e, int dirFd, const std::u16string& path) {
    std::string name;
    if (!HostName(e.name, name)) return Problem(path, "name cannot be a file name here ('/', '.' or '..'): refused");
    if (e.folder) {
      if (::mkdirat(dirFd, name.c_str(), 0755) != 0 && errno != EEXIST)
        return Problem(path, "cannot make the folder (error " + std::to_string(errno) + ")");
      // mkdirat accepts an existing name, so O_NOFOLLOW and O_DIRECTORY make this fail when that
      // name is a link or a file, and nothing is written through it to another place.
      int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Problem(path, "cannot open the folder made (error " + std::to_string(errno) + ")");
      ++folders;
      // Ancestors are tested before seen_, which holds them too, so a loop gets its own message.
      // If folder 40 lists a folder 40, the outer call has pushed 40 and the inner one stops here
      // instead of recursing without end.
      if (std::find(ancestors_.begin(), ancestors_.end(), e.fileId) != ancestors_.end()) {
        ::close(fd);
        return Problem(path, "folder loop: the folder contains itself (damaged volume)");
      }
      // insert reports false for an id already stored; without this test a folder linked from two
      // parents would be copied twice.
      if (!seen_.insert(e.fileId).second) {
        ::close(fd);
        return Problem(path, "folder reached by a second path (damaged volume)");
      }
      ancestors_.push_back(e.fileId);
      Folder(&e, fd, path);
      ancestors_.pop_back();
      // Set after the contents, because making files in the folder changes its modification time.
      SetTime(fd, e.modified);
      ::close(fd);
      return;
    }
    File(e, u"", dirFd, name, path);
    if (streams_)
      for (const TreeStream& s : e.streams) {
        std::string streamName;
        if (!HostName(s.name, streamName)) {
          Problem(path + u":" + s.name, "stream name cannot be a file name here: refused");
          continue;
        }
        File(e, s.name, dirFd, name + ":" + streamName, path + u":" + s.name);
      }
  }

  void File(const TreeEntry& e, std::u16string_view stream, int dirFd, const std::string& name,
            const std::u16string& path) {
    if (e.attributes & kAttrEncrypted) return Problem(path, "encrypted NTFS data is not extracted");
    std::unique_ptr<clTreeStreamReader> reader;
    // Opened before the host file is made, so data that cannot be opened leaves no empty file
    // behind.
    int r = tree_.OpenStream(e, stream, reader);
    if (r != 0) return Problem(path, "data cannot be read (error " + std::to_string(r) + ")");
    // O_EXCL makes the existence test and the creation one step, and also refuses a link with that
    // name.
    int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
      return Problem(path, errno == EEXIST ? "exists in the destination: not replaced"
                                           : "cannot create (error " + std::to_string(errno) + ")");
    uint64_t total = 0;
    for (;;) {
      uint64_t got = 0;
      r = reader->Read(buffer_.data(), kChunk, got);
      if (r != 0) {
        Problem(path, "data cannot be read at byte " + std::to_string(total) + " (error " + std::to_string(r) + ")");
        break;
      }
      if (got == 0) break;
      uint64_t done = 0;
      // write may take less than asked: if 1000000 of 1048576 bytes go out, the next turn sends
      // the other 48576 from offset 1000000. An interrupted call is repeated.
      while (done < got) {
        ssize_t w = ::write(fd, buffer_.data() + done, got - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          Problem(path, "cannot write (error " + std::to_string(errno) + ")");
          ::close(fd);
          return;
        }
        done += static_cast<uint64_t>(w);
      }
      total += got;
    }
    SetTime(fd, e.modified);
    ::close(fd);
    ++files;
    bytes += total;
  }

 private:
  static void SetTime(int fd, int64_t t) {
    if (t == 0) return;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::futimens(fd, times);
  }

  clVolumeTree& tree_;
  std::vector<uint64_t> ancestors_;  // folder ids from the extracted root down
  std::set<uint64_t> seen_;          // every folder id extracted
  bool streams_;
  std::vector<uint8_t> buffer_;
};

}  // namespace

int LsMain(int argc, char** argv) {
  bool json = false;
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json")
      json = true;
    else if (!a.empty() && a[0] == '-' && a.size() > 1)
      return Refuse("ls", "unknown option " + a);
    else
      args.push_back(a);
  }
  if (args.size() != 2) return Refuse("ls", "takes SRC and N:\\PATH");
  OpenedVolume v;
  std::u16string path;
  int status = OpenVolumePath("ls", args[0], args[1], v, path);
  if (status != 0) return status;
  TreeEntry entry;
  bool isRoot = true;
  int r = FindTreeEntry(*v.tree, path, entry, isRoot);
  if (r != 0) {
    std::fprintf(stderr, "korvanthel-cli: ls: %s: %s\n", args[1].c_str(),
                 r == 2 ? "not found" : ("cannot be read (error " + std::to_string(r) + ")").c_str());
    return kExitErrors;
  }
  std::vector<TreeEntry> items;
  if (isRoot || entry.folder) {
    // A null entry asks for the root. A path that names a file skips this and lists just that
    // file.
    r = v.tree->List(isRoot ? nullptr : &entry, items);
    if (r != 0) {
      std::fprintf(stderr, "korvanthel-cli: ls: %s: folder cannot be read (error %d)\n", args[1].c_str(), r);
      return kExitErrors;
    }
  } else {
    items.push_back(entry);
  }
  bool first = true;
  // Printed only after the listing succeeded, so a failed listing leaves no half-written JSON on
  // standard output.
  if (json) std::printf("{\"schema\": 1, \"path\": %s, \"entries\": [", JsonString(args[1]).c_str());
  for (const TreeEntry& e : items) PrintEntry(e, json, first);
  if (json) std::printf("]}\n");
  return kExitOk;
}

int ExtractMain(int argc, char** argv) {
  bool streams = false;
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--streams")
      streams = true;
    else if (!a.empty() && a[0] == '-' && a.size() > 1)
      return Refuse("extract", "unknown option " + a);
    else
      args.push_back(a);
  }
  if (args.size() != 3) return Refuse("extract", "takes SRC, N:\\PATH and a destination folder");
  OpenedVolume v;
  std::u16string path;
  int status = OpenVolumePath("extract", args[0], args[1], v, path);
  if (status != 0) return status;
  TreeEntry entry;
  bool isRoot = true;
  // "\dir\file:stream" names one named stream of a file.
  std::u16string stream;
  const size_t lastSlash = path.rfind(u'\\');
  // The search starts at the last backslash, so only a colon in the final component splits. In
  // "\dir\file:note" the backslash is at 4 and the colon at 9, giving path "\dir\file" and stream
  // "note"; "\dir\file:" gives an empty stream and means the file itself.
  const size_t colon = path.find(u':', lastSlash == std::u16string::npos ? 0 : lastSlash);
  if (colon != std::u16string::npos) {
    stream = path.substr(colon + 1);
    path.resize(colon);
  }
  int r = FindTreeEntry(*v.tree, path, entry, isRoot);
  // A stream asked of the root or of a folder is reported as not found, since File below copies
  // from file entries.
  if (r == 0 && !stream.empty() && (isRoot || entry.folder)) r = 2;
  if (r != 0) {
    std::fprintf(stderr, "korvanthel-cli: extract: %s: %s\n", args[1].c_str(),
                 r == 2 ? "not found" : ("cannot be read (error " + std::to_string(r) + ")").c_str());
    return kExitErrors;
  }
  const std::string& dest = args[2];
  // Made only after the entry was found, so a mistyped path leaves no new folder.
  if (::mkdir(dest.c_str(), 0755) != 0 && errno != EEXIST)
    return Refuse("extract", "cannot make the destination " + dest + " (error " + std::to_string(errno) + ")");
  int destFd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (destFd < 0) return Refuse("extract", "the destination " + dest + " is no folder");
  clExtractor x(*v.tree, streams);
  std::string name, streamName;
  // A named stream goes straight to File, whether or not --streams was given. For the root the
  // contents land directly in the destination; any other folder is made inside it by Entry, with a
  // trailing backslash cut from its message path.
  if (!stream.empty()) {
    if (!HostName(entry.name, name) || !HostName(stream, streamName))
      x.Problem(path + u":" + stream, "name cannot be a file name here ('/', '.' or '..'): refused");
    else
      x.File(entry, stream, destFd, name + ":" + streamName, path + u":" + stream);
  } else if (isRoot)
    x.Folder(nullptr, destFd, u"");
  else
    x.Entry(entry, destFd, path.back() == u'\\' ? path.substr(0, path.size() - 1) : path);
  ::close(destFd);
  std::printf("extracted %s files, %s folders, %s bytes to %s%s\n", ThousandsTextNarrow(x.files).c_str(),
              ThousandsTextNarrow(x.folders).c_str(), ThousandsTextNarrow(x.bytes).c_str(), dest.c_str(),
              x.errors ? (", " + std::to_string(x.errors) + " problems").c_str() : "");
  // Problems with single items do not stop the run, so the summary is printed either way and one
  // problem is enough for kExitErrors.
  return x.errors == 0 ? kExitOk : kExitErrors;
}

}  // namespace korv::cli
