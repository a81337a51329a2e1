// SPDX-License-Identifier: GPL-3.0-or-later
// The file filter's item model, without widgets: one tree of folder items per source partition,
// their marks (1 left out, 2 kept, 3 partly kept), the propagation of a mark down and up, the
// byte counts of the exclusion and inclusion modes, the paths left out and the data size that
// follows. Listings are read by the engine's read-only volume walkers (FAT and NTFS) into a
// detached Listing on a worker thread and merged into the items on the window thread; the items
// themselves are touched by the window thread only.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/clcustomdiskobject.h"
#include "engine/fsgeometry.h"
#include "verify/volumetree.h"

namespace korv::app {

inline constexpr uint8_t kFilterOut = 1;     // left out
inline constexpr uint8_t kFilterKept = 2;    // kept
inline constexpr uint8_t kFilterPartly = 3;  // kept, with something below left out

struct FolderItem {
  virtual ~FolderItem() = default;
  FolderItem* parent = nullptr;
  // Children in display order: folders first, then names compared without regard to case.
  std::vector<std::unique_ptr<FolderItem>> children;
  std::u16string name;
  bool isFolder = false;
  bool isRoot = false;
  bool listed = false;     // the folder's content has been read completely
  uint64_t size = 0;       // file size (0 for folders)
  uint32_t attributes = 0;
  uint8_t mark = kFilterKept;
  TreeEntry entry;         // what the walker needs to list the folder again
  void* node = nullptr;    // the tree node that shows the item, none while not shown
};

struct RootItem : FolderItem {
  int number = 0;                  // 1-based partition number in layout order
  FsKind kind = kFsOther;
  uint64_t length = 0;
  std::u16string label;            // volume label, empty when none
  bool inclusionMode = false;      // the whole partition was last left out: counted by what is kept
  uint64_t excludedBytes = 0;      // exclusion mode: bytes of the files left out
  uint64_t includedBytes = 0;      // inclusion mode: bytes of the files kept
  clCustomDriveObject* view = nullptr;  // the partition's sectors (not owned)
  // Opened by the first listing, used by one worker at a time only.
  std::unique_ptr<clVolumeTree> tree;
  bool CanOpen() const { return kind == kFsFat12 || kind == kFsFat16 || kind == kFsFat32 || kind == kFsNtfs; }
};

// What a worker read below one folder: its entries (those the leave-out rules always skip are
// not there) and, for folders read deeper, their own listings.
struct Listing {
  struct Entry {
    TreeEntry entry;
    bool folder = false;  // directory and not a reparse point
    std::unique_ptr<Listing> sub;
  };
  std::vector<Entry> entries;
  int error = 0;          // 0: read completely
};

// Reads `folder` (nullptr: the root) of a volume into `out`, `depth` levels deep (-1: all).
// `path` is the folder's path from the volume root ("\" or "\a\b"). While reading, each file
// adds its size and each folder 1 to `total`; a set `stop` ends the reading with 1223. A folder
// that cannot be read keeps its error in its listing and the reading goes on.
int ReadListing(clVolumeTree& tree, const TreeEntry* folder, const std::u16string& path, int depth,
                const std::atomic<bool>* stop, std::atomic<uint64_t>* total, Listing& out);

// Opens the root's walker when needed and reads one of its folders (worker side).
int ReadFolder(RootItem& root, const TreeEntry* folder, const std::u16string& path, int depth,
               const std::atomic<bool>* stop, std::atomic<uint64_t>* total, Listing& out);

class FileFilterModel {
 public:
  // Adds a partition root with mark 2.
  RootItem& AddRoot(int number, FsKind kind, uint64_t length, std::u16string label, clCustomDriveObject* view);
  void Clear() { roots_.clear(); }
  const std::vector<std::unique_ptr<RootItem>>& Roots() const { return roots_; }

  static RootItem& RootOf(FolderItem& item);
  // The path from the volume root: "\" for a root, "\a\b" below; folders get a trailing "\"
  // when `folderSlash`.
  static std::u16string PathOf(const FolderItem& item, bool folderSlash);
  // Merges what a worker read into the folder's items (reusing items by name without regard to
  // case, dropping items whose kind changed; new items take the parent's full mark) and sorts.
  // Returns the items that were added. `removing` is called for an item before it is dropped
  // (the tree deletes its node there).
  static std::vector<FolderItem*> Merge(FolderItem& folder, Listing& listing,
                                        const std::function<void(FolderItem&)>& removing = {});
  // The mark a click on the item's state picture asks for: 1 -> 2, 2 -> 1, 3 -> 1.
  static uint8_t ClickMark(const FolderItem& item);

  // After a successful scan: sets the mark on the item and its subtree, then upwards, then
  // recounts every root. Returns the items whose mark changed (the item included).
  std::vector<FolderItem*> ApplyMark(FolderItem& item, uint8_t mark);
  // Recounts a root's byte count for its mode.
  static void Recount(RootItem& root);

  // The paths the user left out of a root ("\" alone when the whole root is left out).
  static std::vector<std::u16string> ExcludedPaths(const RootItem& root);
  // Every root's paths as the command line's "--exclude N:PATH" values ("N:PATH"), and the
  // roots left out whole as "--skip-partition N".
  std::vector<std::string> Excludes() const;
  std::vector<int> SkippedPartitions() const;

 private:
  std::vector<std::unique_ptr<RootItem>> roots_;
};

// Sum of the sizes of the files below an item (listed content only).
uint64_t ListedBytes(const FolderItem& item);

// The data size of the source with the filter's selection, by the very rule the clone uses for
// its partitions' minimum sizes (the partition list of the disk, the skipped partitions left
// out, the excluded paths' data taken off the used space): RequiredTargetSize.
uint64_t SelectionDataSize(clCustomDiskObject& disk, const std::vector<std::string>& excludes,
                           const std::vector<int>& skipPartitions);

}  // namespace korv::app
