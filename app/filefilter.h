// SPDX-License-Identifier: GPL-3.0-or-later
// The file filter of the source window: the folder tree (TclFolderTreeView) whose roots are the
// source's partitions, the state pictures of the three marks, the busy state with its eight-frame
// animation, and the worker that opens the source and reads folders through the engine's
// read-only FAT and NTFS walkers. The items live in FileFilterModel and are touched by the window
// thread only; the worker reads into detached listings that are merged when they come back.
#pragma once
#include <QLabel>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/clonegrouputil.h"
#include "app/filefiltermodel.h"
#include "devices/clfundrive.h"
#include "devices/sourcedisk.h"

namespace korv::app {

class FileFilter;

// Draws each node's state picture (its item's mark) before the icon and the text, and turns a
// click on the picture into the filter's mark change; Qt's own check state is never used.
class FolderStateDelegate : public QStyledItemDelegate {
 public:
  FolderStateDelegate(FileFilter& filter, QObject* parent) : QStyledItemDelegate(parent), filter_(filter) {}
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* e, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
  // Where the state picture of a node lies inside its row rectangle.
  static QRect StateRect(const QRect& row);

 private:
  FileFilter& filter_;
};

class TclFolderTreeView : public QTreeWidget {
 public:
  explicit TclFolderTreeView(QWidget* parent);
  FolderItem* ItemOf(QTreeWidgetItem* node) const;
  QTreeWidgetItem* NodeOf(const FolderItem* item) const { return static_cast<QTreeWidgetItem*>(item->node); }
  // The state picture's rectangle of a node in viewport coordinates (for clicks).
  QRect StateRectOf(QTreeWidgetItem* node) const;
};

// Pictures of the marks (index 1 left out, 2 kept, 3 partly; 16 x 16) and the busy frames.
QPixmap MarkPicture(int mark, bool enabled);
QPixmap BusyFrame(int frame);

class FileFilter : public QObject {
 public:
  // The tree and the busy image become children of `host` at the given places.
  FileFilter(QWidget* host, QRect treeRect, QRect busyRect);
  ~FileFilter() override;

  // Rebuilds the roots from the source at `path` (a disk device or an image file; empty: no
  // source) on the worker, then shows them and feeds the data size.
  void BuildRoots(const std::string& path);
  // Shows the roots of the current source again (the window opens with the same source).
  void ShowRoots();
  // Empties the tree (the items stay).
  void ClearTree();
  const std::string& SourcePath() const { return path_; }
  bool HasRoots() const { return !model_.Roots().empty(); }

  // Opens a folder node: lists it on the worker when needed, then adds its child nodes.
  void Expand(QTreeWidgetItem* node);
  // A click on an item's state picture: 1 -> 2, 2 -> 1, 3 -> 1.
  void Click(FolderItem& item);
  // The user's change of a mark: scan (folders), propagate, recount.
  void SetMark(FolderItem& item, uint8_t mark);
  // Stops a running scan (the Cancel button).
  void Cancel();
  // Stops whatever runs and waits for the worker (the window closes): a scan keeps the old mark,
  // roots that were still being built are built again next time.
  void Abort();

  bool Busy() const { return busy_; }
  int BusyFrameIndex() const { return frame_; }
  FileFilterModel& Model() { return model_; }
  TclFolderTreeView* Tree() const { return tree_; }
  QLabel* BusyImage() const { return busyImage_; }
  QTimer* BusyTimer() const { return timer_; }
  uint64_t RunningTotal() const { return total_.load(); }
  // The mark a node shows (the pending one while its scan runs).
  int ShownMark(const FolderItem& item) const;
  // Text of a node: the root's label (or 20072 with its size), else the name.
  static QString NodeText(const FolderItem& item);

  // Called on entering (true) and leaving (false) the busy state.
  std::function<void(bool busy)> onBusyChanged;
  // Called with the data size and the leave-out selection after every change of the marks and
  // once the roots were built.
  std::function<void(uint64_t dataSize, std::vector<std::string> excludes, std::vector<int> skips)> onDataSize;
  // Called after a job finished and the filter is idle again (tests wait on it).
  std::function<void()> onIdle;
  // Called on the worker before and after each job's reading (tests and the screenshots hold
  // the worker there to see the busy state).
  std::function<void()> beforeWork;
  std::function<void()> afterWork;
  // One tick of the busy state: the next animation frame and the running total of a scan.
  void Tick();

 private:
  struct Opened;
  void EnterBusy();
  void LeaveBusy();
  void RunJob(std::function<void()> work, std::function<void()> done);
  void StopWorker();
  QTreeWidgetItem* MakeNode(FolderItem& item);
  void FillChildren(QTreeWidgetItem* node);
  void SyncNodes(QTreeWidgetItem* node);
  void ForgetNodes(QTreeWidgetItem* node);
  // Merges a listing; nodes of items that the listing drops are deleted first.
  void MergeListing(FolderItem& folder, Listing& listing);
  void Commit(FolderItem& item, uint8_t mark);
  void FeedDataSize();

  QWidget* host_;
  TclFolderTreeView* tree_;
  QLabel* busyImage_;
  QTimer* timer_;
  FileFilterModel model_;
  std::unique_ptr<SourceDisk> source_;
  std::vector<std::unique_ptr<clFunDrive>> drives_;
  std::string path_;
  bool busy_ = false;
  bool opening_ = false;
  int frame_ = 0;
  FolderItem* scanning_ = nullptr;
  FolderItem* pendingItem_ = nullptr;
  uint8_t pendingMark_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> total_{0};
  std::thread worker_;
  uint64_t generation_ = 0;
};

// The host path the filter opens for the current source: the image file, or the disk's device
// node (under the simulated machine's root when one is set); empty without a source.
std::string FilterSourcePath(const CloneGroup& group);

}  // namespace korv::app
