// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/filefiltermodel.h"

#include <algorithm>

#include "devices/clfundrive.h"
#include "devices/diskpolicy.h"
#include "devices/sourcedisk.h"
#include "engine/leaveout.h"
#include "platform/utf16.h"

namespace korv::app {

namespace {

// Keeps the partitions' folder trees with their marks and turns the marks into a leave-out
// selection and a data size. ReadFolder fills a detached Listing, which Merge then folds into the
// items without losing existing marks. ApplyMark spreads a mark downwards, derives the marks above
// it and recounts the roots. Excludes and SkippedPartitions express the result as numbered paths
// and partition numbers, the form SelectionDataSize takes.
constexpr uint32_t kDirectoryBit = 0x10;
constexpr uint32_t kReparseBit = 0x400;

std::u16string Join(const std::u16string& parent, const std::u16string& name) {
  // Avoids a doubled backslash at the root: "\" and "a" give "\a", then "\a" and "b" give "\a\b".
  if (parent.empty() || parent == u"\\") return u"\\" + name;
  return parent + u"\\" + name;
}

bool IsFolderEntry(const TreeEntry& e) {
  bool dir = e.folder || (e.attributes & kDirectoryBit);
  // A directory with the reparse bit is treated as a file, so the scan does not descend through
  // it.
  return dir && !(e.attributes & kReparseBit);
}

bool ItemLess(const std::unique_ptr<FolderItem>& a, const std::unique_ptr<FolderItem>& b) {
  // Folders come first, then names regardless of case. The exact name decides between names that
  // differ in case only, which keeps the order definite.
  if (a->isFolder != b->isFolder) return a->isFolder;
  std::u16string fa = a->name, fb = b->name;
  for (char16_t& c : fa) c = FoldUpper(c);
  for (char16_t& c : fb) c = FoldUpper(c);
  if (fa != fb) return fa < fb;
  return a->name < b->name;
}

void SetSubtree(FolderItem& item, uint8_t mark, std::vector<FolderItem*>& changed) {
  if (item.mark != mark) {
    item.mark = mark;
    changed.push_back(&item);
  }
  for (auto& c : item.children) SetSubtree(*c, mark, changed);
}

// Bytes of the files with mark 1, whole excluded folders included.
uint64_t ExcludedBytesBelow(const FolderItem& item) {
  uint64_t sum = 0;
  for (const auto& c : item.children) {
    if (c->mark == kFilterOut)
      sum += c->isFolder ? ListedBytes(*c) : c->size;
    else if (c->mark == kFilterPartly)
      sum += ExcludedBytesBelow(*c);
  }
  return sum;
}

// Bytes of the files not left out.
uint64_t KeptBytesBelow(const FolderItem& item) {
  uint64_t sum = 0;
  for (const auto& c : item.children) {
    if (c->mark == kFilterKept)
      sum += c->isFolder ? ListedBytes(*c) : c->size;
    else if (c->mark == kFilterPartly)
      sum += KeptBytesBelow(*c);
  }
  return sum;
}

// A left-out folder yields one path and ends the descent. If "\a" is partly kept and its folder b
// and file c.txt are left out, the result is "\a\b\" and "\a\c.txt".
void CollectExcluded(const FolderItem& item, std::vector<std::u16string>& out) {
  if (item.mark == kFilterOut) {
    out.push_back(FileFilterModel::PathOf(item, true));
    return;
  }
  if (item.mark == kFilterPartly)
    for (const auto& c : item.children) CollectExcluded(*c, out);
}

}  // namespace

uint64_t ListedBytes(const FolderItem& item) {
  if (!item.isFolder) return item.size;
  uint64_t sum = 0;
  // Counts what has been read so far; a folder not yet listed adds 0.
  for (const auto& c : item.children) sum += ListedBytes(*c);
  return sum;
}

int ReadListing(clVolumeTree& tree, const TreeEntry* folder, const std::u16string& path, int depth,
                const std::atomic<bool>* stop, std::atomic<uint64_t>* total, Listing& out) {
  // A stop is the one case with a non-zero return, and it ends the whole recursion. A folder that
  // cannot be listed notes the error in its own listing and returns 0, so its siblings are still
  // read.
  if (stop && stop->load()) return out.error = 1223;
  std::vector<TreeEntry> entries;
  out.entries.clear();
  out.error = tree.List(folder, entries);
  if (out.error != 0) return 0;  // kept by the listing: the folder stays unlisted
  static const std::vector<std::u16string> kNoList;
  for (TreeEntry& e : entries) {
    if (stop && stop->load()) return out.error = 1223;
    bool isFolder = IsFolderEntry(e);
    std::u16string full = Join(path, e.name);
    if (!ShouldCopyPath(kNoList, isFolder, full)) continue;
    // A folder counts as 1, so the total moves even through empty folders: files of 100 and 50
    // bytes and one subfolder add 151.
    if (total) total->fetch_add(isFolder ? 1 : e.size);
    Listing::Entry item;
    item.folder = isFolder;
    item.entry = std::move(e);
    out.entries.push_back(std::move(item));
  }
  if (depth == 1) return 0;
  // The descent starts once this level is complete, so a stop further down leaves this level
  // usable. The entries no longer move either, so the address passed down stays valid.
  for (Listing::Entry& item : out.entries) {
    if (!item.folder) continue;
    item.sub = std::make_unique<Listing>();
    int r = ReadListing(tree, &item.entry, Join(path, item.entry.name), depth < 0 ? -1 : depth - 1, stop, total,
                        *item.sub);
    if (r != 0) return r;
  }
  return 0;
}

int ReadFolder(RootItem& root, const TreeEntry* folder, const std::u16string& path, int depth,
               const std::atomic<bool>* stop, std::atomic<uint64_t>* total, Listing& out) {
  if (!root.CanOpen() || !root.view) return 2;
  // Opened on first use and kept in the root for later reads.
  if (!root.tree) {
    int error = 0;
    root.tree = OpenVolumeTree(*root.view, root.kind, error);
    if (!root.tree) {
      // The error must not be 0 here, or Merge would take the folder as listed and empty.
      out.error = error ? error : 1;
      return 0;
    }
  }
  return ReadListing(*root.tree, folder, path, depth, stop, total, out);
}

RootItem& FileFilterModel::AddRoot(int number, FsKind kind, uint64_t length, std::u16string label,
                                   clCustomDriveObject* view) {
  auto root = std::make_unique<RootItem>();
  root->isRoot = true;
  root->isFolder = true;
  root->number = number;
  root->kind = kind;
  root->length = length;
  root->label = std::move(label);
  // Not owned: the view has to outlive the root or at least its last read.
  root->view = view;
  roots_.push_back(std::move(root));
  return *roots_.back();
}

RootItem& FileFilterModel::RootOf(FolderItem& item) {
  FolderItem* p = &item;
  while (p->parent) p = p->parent;
  // The cast holds because AddRoot makes the parentless items, while Merge gives each item a
  // parent.
  return static_cast<RootItem&>(*p);
}

std::u16string FileFilterModel::PathOf(const FolderItem& item, bool folderSlash) {
  if (item.isRoot) return u"\\";
  std::vector<const FolderItem*> chain;
  // Collected from the item upwards and joined in reverse: folder b in a gives "\a\b", or "\a\b\"
  // with folderSlash.
  for (const FolderItem* p = &item; p && !p->isRoot; p = p->parent) chain.push_back(p);
  std::u16string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += u"\\" + (*it)->name;
  if (folderSlash && item.isFolder) path += u"\\";
  return path;
}

std::vector<FolderItem*> FileFilterModel::Merge(FolderItem& folder, Listing& listing,
                                                const std::function<void(FolderItem&)>& removing) {
  std::vector<FolderItem*> added;
  // New items take over a definite mark of their folder; below a partly kept folder they start as
  // kept.
  uint8_t inherit = folder.mark == kFilterOut || folder.mark == kFilterKept ? folder.mark : kFilterKept;
  for (Listing::Entry& e : listing.entries) {
    auto same = std::find_if(folder.children.begin(), folder.children.end(),
                             [&](const auto& c) { return EqualsNoCase(c->name, e.entry.name); });
    // A name that changed between file and folder gets a fresh item with the inherited mark. The
    // callback comes before the erase, while the item can still be used. Children absent from the
    // listing stay.
    if (same != folder.children.end() && (*same)->isFolder != e.folder) {
      if (removing) removing(**same);
      folder.children.erase(same);
      same = folder.children.end();
    }
    FolderItem* item = nullptr;
    if (same != folder.children.end()) {
      item = same->get();
    } else {
      auto made = std::make_unique<FolderItem>();
      made->parent = &folder;
      made->name = e.entry.name;
      made->isFolder = e.folder;
      made->mark = inherit;
      item = made.get();
      folder.children.push_back(std::move(made));
      added.push_back(item);
    }
    item->size = e.folder ? 0 : e.entry.size;
    item->attributes = e.entry.attributes;
    if (e.sub) {
      std::vector<FolderItem*> below = Merge(*item, *e.sub, removing);
      added.insert(added.end(), below.begin(), below.end());
    }
    // Moved last, because name, size and attributes are read from the entry above.
    item->entry = std::move(e.entry);
  }
  // After an error the folder stays unlisted, so a later expansion reads it again.
  if (listing.error == 0) folder.listed = true;
  std::stable_sort(folder.children.begin(), folder.children.end(), ItemLess);
  return added;
}

uint8_t FileFilterModel::ClickMark(const FolderItem& item) {
  return item.mark == kFilterOut ? kFilterKept : kFilterOut;
}

std::vector<FolderItem*> FileFilterModel::ApplyMark(FolderItem& item, uint8_t mark) {
  std::vector<FolderItem*> changed;
  if (item.isRoot) {
    auto& root = static_cast<RootItem&>(item);
    // From here on a partly kept root counts the bytes kept instead of those left out. Leave out
    // the whole partition, then keep one file of 300 bytes, and Recount sets includedBytes to 300.
    root.inclusionMode = mark == kFilterOut;
    root.excludedBytes = 0;
    root.includedBytes = 0;
  }
  SetSubtree(item, mark, changed);
  if (std::find(changed.begin(), changed.end(), &item) == changed.end()) changed.insert(changed.begin(), &item);
  // Each parent takes the common mark of its children or becomes partly: marks 2, 2, 1 give 3. The
  // walk ends at the first parent that keeps its mark, since those above depend on it alone.
  for (FolderItem* p = item.parent; p; p = p->parent) {
    uint8_t m = 0;
    for (const auto& c : p->children) {
      if (c->mark == kFilterPartly || (m != 0 && c->mark != m)) {
        m = kFilterPartly;
        break;
      }
      m = c->mark;
    }
    if (m == 0 || m == p->mark) break;
    p->mark = m;
    changed.push_back(p);
  }
  for (auto& r : roots_) Recount(*r);
  return changed;
}

void FileFilterModel::Recount(RootItem& root) {
  if (root.inclusionMode) {
    if (root.mark == kFilterOut) {
      root.includedBytes = 0;
    } else if (root.mark == kFilterPartly) {
      root.includedBytes = KeptBytesBelow(root);
    } else {
      // Everything is kept again: the partition counts by its used space, as a fresh one.
      root.inclusionMode = false;
      root.includedBytes = 0;
      root.excludedBytes = 0;
    }
  } else {
    if (root.mark == kFilterKept)
      root.excludedBytes = 0;
    else if (root.mark == kFilterPartly)
      root.excludedBytes = ExcludedBytesBelow(root);
  }
}

std::vector<std::u16string> FileFilterModel::ExcludedPaths(const RootItem& root) {
  std::vector<std::u16string> out;
  CollectExcluded(root, out);
  return out;
}

std::vector<std::string> FileFilterModel::Excludes() const {
  std::vector<std::string> out;
  for (const auto& r : roots_) {
    // A partition left out as a whole is reported by SkippedPartitions instead.
    if (r->mark == kFilterOut) continue;
    // The form is number, colon, path: "2:\docs\" for a folder of partition 2.
    for (const auto& p : ExcludedPaths(*r)) out.push_back(std::to_string(r->number) + ":" + Utf16ToUtf8(p));
  }
  return out;
}

std::vector<int> FileFilterModel::SkippedPartitions() const {
  std::vector<int> out;
  for (const auto& r : roots_)
    if (r->mark == kFilterOut) out.push_back(r->number);
  return out;
}

uint64_t SelectionDataSize(clCustomDiskObject& disk, const std::vector<std::string>& excludes,
                           const std::vector<int>& skipPartitions) {
  // A separate list is built, so the marks set here do not touch the caller's drives.
  std::vector<std::unique_ptr<clFunDrive>> drives = BuildPartitionList(disk);
  for (int n : skipPartitions)
    if (n >= 1 && n <= int(drives.size())) drives[n - 1]->SetSelection(true, kMarkExcluded);
  for (const std::string& e : excludes) {
    size_t colon = e.find(':');
    if (colon == std::string::npos) continue;
    // Splits at the first colon: "2:\docs\" gives 2 and "\docs\". Text that is no number gives 0,
    // which the range check drops.
    int n = std::atoi(e.substr(0, colon).c_str());
    if (n >= 1 && n <= int(drives.size())) drives[n - 1]->AddExcludedPath(Utf8ToUtf16(e.substr(colon + 1)));
  }
  std::vector<uint64_t> sizes;
  // A left-out partition keeps its place in the list with size 0.
  for (auto& d : drives) sizes.push_back(d->Mark() != kMarkExcluded ? d->MinimumCopySize() : 0);
  return RequiredTargetSize(sizes);
}

}  // namespace korv::app
