// SPDX-License-Identifier: GPL-3.0-or-later
#include "verify/treecompare.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <set>

#include "engine/leaveout.h"
#include "engine/volumereader.h"
#include "platform/errors.h"
#include "platform/utf16.h"

namespace korv {

namespace {

// Walks two volumes side by side and reports where the target departs from what the copy should
// hold. Run starts Walk at both roots; Walk pairs the entries of a folder by name and CompareEntry
// checks each pair, descending into folders and comparing file data as streams. Hard links are
// gathered during the walk and their counts judged after it, when all kept names are known. Read
// failures are reported like differences and the walk goes on, with the first error code kept as
// the return value.
constexpr uint64_t kChunk = 0x100000;
// Files that are rewritten before comparison are held in memory whole, so their size is limited.
constexpr uint64_t kMaxRewritten = 0x4000000;  // 64 MiB
// The attribute bits a copy keeps: read-only, hidden, system, directory, sparse, reparse point,
// compressed. The archive bit and the NTFS indexing bits are left to the file systems.
constexpr uint32_t kComparedAttributes = 0x01 | 0x02 | 0x04 | 0x10 | 0x200 | 0x400 | 0x800;

std::string Num(uint64_t v) { return std::to_string(v); }

std::string Text(const std::u16string& s) { return Utf16ToUtf8(s); }

// Fills `want` bytes unless the stream ends first.
int ReadFull(clTreeStreamReader& reader, uint8_t* buffer, uint64_t want, uint64_t& got) {
  // Readers may return less than was asked for, and the two sides need not split their data alike.
  // Filling the buffer keeps both sides at the same position, so a short count means the end of
  // the stream.
  got = 0;
  while (got < want) {
    uint64_t n = 0;
    int r = reader.Read(buffer + got, want - got, n);
    if (r != 0) return r;
    if (n == 0) break;
    got += n;
  }
  return 0;
}

// Holds the state of one comparison. The trees, list, options, callback and counts are references,
// so they must outlive the object. The two buffers are shared by all stream comparisons, which
// works because only one runs at a time.
class clTreeComparer {
 public:
  clTreeComparer(clVolumeTree& source, clVolumeTree& target, const std::vector<std::u16string>& list,
                 const TreeCompareOptions& options, const std::function<void(const VerifyDifference&)>& report,
                 VerifyCounts& counts)
      : source_(source), target_(target), list_(list), options_(options), report_(report), counts_(counts) {}

  int Run() {
    try {
      a_.resize(kChunk);
      b_.resize(kChunk);
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
    // A null entry stands for the root folder, and its empty path lets each child's path begin
    // with a backslash.
    Walk(nullptr, nullptr, u"");
    for (const auto& [id, g] : groups_) {
      // The link count also counts a short name; the names the walk did not meet were left out.
      const uint64_t leftOut = g.sourceNames > g.namesKept ? g.sourceNames - g.namesKept : 0;
      // Example: a source count of 4 made of three names and one short name, with two names met,
      // has one left out, so 3 are expected. The result does not go below 1, as an existing file
      // has at least one link.
      const uint64_t expected = g.sourceLinks > leftOut ? g.sourceLinks - leftOut : 1;
      if (g.targetLinks == expected) continue;
      Diff(g.firstPath, Num(g.sourceLinks) + " hard links on the source" +
                            (leftOut ? " (" + Num(leftOut) + " of its names left out)" : std::string()) + ", " +
                            Num(g.targetLinks) + " on the target");
    }
    return firstError_;
  }

 private:
  // The root has an empty path here and is shown as a single backslash.
  void Diff(const std::u16string& path, const std::string& what) { report_({path.empty() ? u"\\" : path, what}); }

  // Reports the failure as a difference as well, so an unread item cannot pass as equal. Only the
  // first code is kept.
  void Failed(const std::u16string& path, const std::string& what, int code) {
    Diff(path, what + " (error " + Num(static_cast<uint64_t>(code)) + ")");
    if (firstError_ == 0) firstError_ = code;
  }

  void Walk(const TreeEntry* s, const TreeEntry* t, const std::u16string& path) {
    std::vector<TreeEntry> sItems, tItems;
    int r = source_.List(s, sItems);
    // If either listing fails the whole folder is given up, since an empty or partial list would
    // make its entries look missing or surplus.
    if (r != 0) return Failed(path, "the source folder cannot be read", r);
    r = target_.List(t, tItems);
    if (r != 0) return Failed(path, "the target folder cannot be read", r);
    std::vector<bool> matched(tItems.size(), false);
    for (const TreeEntry& se : sItems) {
      const std::u16string full = path + u"\\" + se.name;
      // A left-out folder is skipped with all it contains. If the target holds such an entry after
      // all, it stays unmatched and the last loop reports it.
      if (!ShouldCopyPath(list_, se.folder, full)) continue;
      // The list's size stands for not found, and both search loops stop as soon as the value
      // changes.
      size_t found = tItems.size();
      // The exact name is tried before the search that ignores case, because NTFS can hold names
      // in one folder that differ in case alone. Each target entry can be matched just once.
      for (size_t i = 0; i < tItems.size() && found == tItems.size(); ++i)
        if (!matched[i] && tItems[i].name == se.name) found = i;
      for (size_t i = 0; i < tItems.size() && found == tItems.size(); ++i)
        if (!matched[i] && EqualsNoCase(tItems[i].name, se.name)) {
          found = i;
          // A change of case is reported, but the pair is still compared, so differences in its
          // content come to light too.
          Diff(full, "named \"" + Text(tItems[i].name) + "\" on the target");
        }
      if (found == tItems.size()) {
        Diff(full, std::string(se.folder ? "folder" : "file") + " missing on the target");
        continue;
      }
      matched[found] = true;
      CompareEntry(se, tItems[found], full);
    }
    // What no source entry claimed is extra on the target: either foreign or something that should
    // have been left out.
    for (size_t i = 0; i < tItems.size(); ++i)
      if (!matched[i])
        Diff(path + u"\\" + tItems[i].name,
             std::string(tItems[i].folder ? "folder" : "file") + " on the target that the copy was not to hold");
  }

  void CompareEntry(const TreeEntry& s, const TreeEntry& t, const std::u16string& path) {
    // Nothing else can be compared between a folder and a file, so what the folder holds is not
    // listed.
    if (s.folder != t.folder) {
      Diff(path, s.folder ? "a folder on the source, a file on the target" : "a file on the source, a folder on the target");
      return;
    }
    if (options_.shortNames && !EqualsNoCase(s.shortName, t.shortName))
      Diff(path, "short name \"" + Text(s.shortName) + "\" on the source, \"" + Text(t.shortName) + "\" on the target");
    // Both values are masked first: 0x21 on the source and 0x01 on the target both give 0x01 and
    // count as equal.
    if (options_.attributes && (s.attributes & kComparedAttributes) != (t.attributes & kComparedAttributes)) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "attributes 0x%X on the source, 0x%X on the target",
                    s.attributes & kComparedAttributes, t.attributes & kComparedAttributes);
      Diff(path, buf);
    }
    // Comes before the folder branch, since folders can also have named streams, reparse data and
    // an object id.
    if (options_.ntfsFacts) CompareNtfsFacts(s, t, path);
    if (s.folder) {
      ++counts_.folders;
      // A folder that is its own ancestor (a damaged volume) is not entered again.
      if (std::find(sourcePath_.begin(), sourcePath_.end(), s.fileId) != sourcePath_.end() ||
          std::find(targetPath_.begin(), targetPath_.end(), t.fileId) != targetPath_.end()) {
        Failed(path, "folder loop: the folder contains itself", kDamaged);
        return;
      }
      // Folders have one name each: one reached again is damage, and not walked twice (which
      // would let a few damaged folders multiply the walk).
      if (!sourceSeen_.insert(s.fileId).second || !targetSeen_.insert(t.fileId).second) {
        Failed(path, "folder reached by a second path (damaged volume)", kDamaged);
        return;
      }
      // Pushed and popped around the recursion, so the stacks hold just the folders being walked
      // at the moment.
      sourcePath_.push_back(s.fileId);
      targetPath_.push_back(t.fileId);
      Walk(&s, &t, path);
      sourcePath_.pop_back();
      targetPath_.pop_back();
      return;
    }
    ++counts_.files;
    // Tested before the sizes, because the rewriting can change a file's length and the plain
    // sizes may rightly differ.
    if (options_.rewrites && options_.rewrite && options_.rewrites(path)) {
      CompareRewritten(s, t, path);
    } else if (s.size != t.size) {
      // Differing sizes settle the matter, so the content is not read.
      Diff(path, "size " + Num(s.size) + " bytes on the source, " + Num(t.size) + " on the target");
    } else {
      CompareStream(s, t, u"", path);
    }
  }

  void CompareNtfsFacts(const TreeEntry& s, const TreeEntry& t, const std::u16string& path) {
    for (const TreeStream& ss : s.streams) {
      const std::u16string where = path + u":" + ss.name;
      const TreeStream* ts = nullptr;
      // Stream names are compared exactly, with case, unlike file names.
      for (const TreeStream& c : t.streams)
        if (c.name == ss.name) ts = &c;
      if (!ts) {
        Diff(where, "named stream missing on the target");
      } else if (ts->size != ss.size) {
        Diff(where, "stream size " + Num(ss.size) + " bytes on the source, " + Num(ts->size) + " on the target");
      } else {
        // The stream's data is read through the owning entries, and the path with the stream name
        // serves only for the messages.
        CompareStream(s, t, ss.name, where);
      }
    }
    // The first loop starts from the source's streams and cannot see extra ones, so the target's
    // are searched the other way round.
    for (const TreeStream& ts : t.streams) {
      bool known = false;
      for (const TreeStream& c : s.streams) known = known || c.name == ts.name;
      if (!known) Diff(path + u":" + ts.name, "named stream on the target only");
    }
    if (s.reparse != t.reparse)
      Diff(path, "reparse data differs (" + Num(s.reparse.size()) + " bytes on the source, " + Num(t.reparse.size()) +
                     " on the target)");
    if (s.objectId != t.objectId) Diff(path, "object id differs");
    if (s.sparse != t.sparse) {
      // The totals are only for the message. The ranges themselves decide, so holes of equal total
      // length in other places still differ.
      uint64_t sb = 0, tb = 0;
      for (const auto& h : s.sparse) sb += h.second;
      for (const auto& h : t.sparse) tb += h.second;
      Diff(path, "sparse ranges differ (" + Num(s.sparse.size()) + " holes of " + Num(sb) + " bytes on the source, " +
                     Num(t.sparse.size()) + " holes of " + Num(tb) + " bytes on the target)");
    }
    // One side with several links is enough, so a link lost on the target and one added there are
    // both noticed.
    if (s.links > 1 || t.links > 1) {
      // A group's link count is checked when the walk is done: the copy keeps only the names that
      // are not left out, and those are the names the walk visits. Each name that left the group is
      // reported as it is met.
      LinkGroup& group = groups_[s.fileId];
      // The first name met fills in the group's numbers and each further one only raises the
      // count. After the walk, namesKept tells how many source names were found on the target.
      if (group.namesKept++ == 0) {
        group.sourceLinks = s.links;
        group.sourceNames = s.names;
        group.targetLinks = t.links;
        group.firstPath = path;
      }
      // emplace leaves an existing pair alone, so later names are held against the first one met.
      // If \a and \b share source record 40 but the target has records 50 and 51, \a stores 40
      // with 50, and \b is reported as not linked to \a. The reverse map finds separate source
      // files that became one on the target.
      auto [si, sNew] = sourceToTarget_.emplace(s.fileId, std::make_pair(t.fileId, path));
      auto [ti, tNew] = targetToSource_.emplace(t.fileId, std::make_pair(s.fileId, path));
      if (!sNew && si->second.first != t.fileId)
        Diff(path, "not linked to " + Text(si->second.second) + " on the target, as it is on the source");
      else if (!tNew && ti->second.first != s.fileId)
        Diff(path, "linked to " + Text(ti->second.second) + " on the target, not on the source");
    }
  }

  // Reads a whole (small) stream.
  int ReadWhole(clVolumeTree& tree, const TreeEntry& e, std::vector<uint8_t>& data) {
    // Checked before the buffer is sized, so a huge size in a damaged entry does not lead to a
    // huge allocation.
    if (e.size > kMaxRewritten) return kBadParameter;
    std::unique_ptr<clTreeStreamReader> reader;
    int r = tree.OpenStream(e, u"", reader);
    if (r != 0) return r;
    data.resize(e.size);
    uint64_t got = 0;
    r = ReadFull(*reader, data.data(), e.size, got);
    // A stream that ends before the size its entry states counts as damage, and the zeros left in
    // the buffer are not compared.
    if (r == 0 && got != e.size) r = kDamaged;
    return r;
  }

  void CompareRewritten(const TreeEntry& s, const TreeEntry& t, const std::u16string& path) {
    std::vector<uint8_t> a, b;
    int r = ReadWhole(source_, s, a);
    if (r != 0) return Failed(path, "the source data cannot be read", r);
    r = ReadWhole(target_, t, b);
    if (r != 0) return Failed(path, "the target data cannot be read", r);
    // Only the source's bytes in memory are changed, which turns them into what the target should
    // hold. The volume is not written.
    options_.rewrite(path, a);
    counts_.bytes += std::min(a.size(), b.size());
    if (a.size() != b.size()) {
      // The expected length is the one after rewriting, which may not be the source file's size.
      Diff(path, "size " + Num(a.size()) + " bytes expected (the source's with its partition offsets rewritten), " +
                     Num(b.size()) + " on the target");
    } else if (a != b) {
      uint64_t i = 0;
      while (a[i] == b[i]) ++i;
      Diff(path, "content differs from byte " + Num(i) + " (partition offsets rewritten on the source side)");
    }
  }

  void CompareStream(const TreeEntry& s, const TreeEntry& t, std::u16string_view stream, const std::u16string& where) {
    std::unique_ptr<clTreeStreamReader> sr, tr;
    int r = source_.OpenStream(s, stream, sr);
    if (r != 0) return Failed(where, "the source data cannot be read", r);
    r = target_.OpenStream(t, stream, tr);
    if (r != 0) return Failed(where, "the target data cannot be read", r);
    uint64_t at = 0;
    for (;;) {
      uint64_t sg = 0, tg = 0;
      r = ReadFull(*sr, a_.data(), kChunk, sg);
      if (r != 0) return Failed(where, "the source data cannot be read", r);
      r = ReadFull(*tr, b_.data(), kChunk, tg);
      if (r != 0) return Failed(where, "the target data cannot be read", r);
      const uint64_t n = std::min(sg, tg);
      // Only the part both sides delivered is compared. The buffers are reused, so bytes beyond it
      // may come from an earlier read.
      if (std::memcmp(a_.data(), b_.data(), n) != 0) {
        uint64_t i = 0;
        while (a_[i] == b_[i]) ++i;
        // Offsets count from the start of the stream: index 5 in the second piece is byte 1048581.
        Diff(where, "content differs from byte " + Num(at + i));
        return;
      }
      counts_.bytes += n;
      at += n;
      // Reached when the common part is equal but one side stopped earlier, which can happen even
      // though the entries gave the same size.
      if (sg != tg) {
        Diff(where, "data ends at byte " + Num(at) + " on the " + (sg < tg ? "source" : "target"));
        return;
      }
      // A partly filled piece is the last. When the length is an exact multiple of the piece size,
      // one more round reads zero bytes on both sides and ends here.
      if (sg < kChunk) return;
    }
  }

  clVolumeTree& source_;
  clVolumeTree& target_;
  const std::vector<std::u16string>& list_;
  const TreeCompareOptions& options_;
  const std::function<void(const VerifyDifference&)>& report_;
  VerifyCounts& counts_;
  std::vector<uint8_t> a_, b_;
  // Record number on one side -> (record number on the other side, first path seen).
  std::map<uint64_t, std::pair<uint64_t, std::u16string>> sourceToTarget_, targetToSource_;
  // The link counts and path come from the first name met, so differences in the count are
  // reported at that path.
  struct LinkGroup {
    uint64_t sourceLinks = 0, sourceNames = 0, targetLinks = 0, namesKept = 0;
    std::u16string firstPath;
  };
  std::map<uint64_t, LinkGroup> groups_;  // by source record number
  std::vector<uint64_t> sourcePath_, targetPath_;
  std::set<uint64_t> sourceSeen_, targetSeen_;  // every folder id walked  // folder ids from the root down to the current one
  int firstError_ = 0;
};

}  // namespace

int CompareVolumeTrees(clVolumeTree& source, clVolumeTree& target, const std::vector<std::u16string>& leaveOutList,
                       const TreeCompareOptions& options, const std::function<void(const VerifyDifference&)>& report,
                       VerifyCounts& counts) {
  // A new comparer for each call, so record numbers of one volume pair are not mixed with those of
  // another.
  clTreeComparer comparer(source, target, leaveOutList, options, report, counts);
  return comparer.Run();
}

}  // namespace korv
