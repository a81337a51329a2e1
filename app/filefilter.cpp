// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/filefilter.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

#include "app/appscale.h"
#include "devices/diskpolicy.h"
#include "engine/volumereader.h"
#include "platform/formatutil.h"
#include "platform/rootprefix.h"
#include "ui/pictureids.h"
#include "ui/uistyle.h"

namespace korv::app {

namespace {

// Shows a source's partitions and folders as a tree with three-state marks and keeps disk reading
// off the window thread. An action that needs reading enters the busy state and gives RunJob two
// functions: the first reads on the worker into shared results, the second is queued back to the
// window thread, where it updates model and nodes and then starts a further job or leaves the busy
// state. Nodes and model items hold raw pointers to each other, so an item's link is cleared
// before its node is deleted. The worker must be stopped before the model or the source is
// released.
constexpr int kStateSize = 16;
constexpr int kIconSize = 16;
constexpr int kBusyFrames = 8;

QString FromU16(const std::u16string& s) {
  return QString::fromUtf16(s.data(), qsizetype(s.size()));
}

}  // namespace

std::string FilterSourcePath(const CloneGroup& group) {
  // An image takes precedence when the group has a disk as well.
  if (!group.sourceImage.empty()) return group.sourceImage;
  if (group.sourceDisk && group.sourceDisk->device) {
    std::string path = group.sourceDisk->device->Facts().devPath;
    // Only a path that begins with /dev/ is moved under the root; a device path of another form is
    // returned as it is.
    if (path.rfind("/dev/", 0) == 0) path = UnderRoot(path);
    return path;
  }
  return {};
}

// ---- pictures

QPixmap MarkPicture(int mark, bool enabled) {
  if (mark == kFilterKept) return ui::Picture(enabled ? ui::pic::kTickedBox : ui::pic::kTickedBoxDisabled);
  QPixmap box = ui::Picture(enabled ? ui::pic::kClearBox : ui::pic::kClearBoxDisabled);
  if (mark != kFilterPartly) return box;
  // The partly-kept picture: the clear box with a filled square inside.
  QPixmap p = box.copy();
  QPainter painter(&p);
  painter.setPen(Qt::NoPen);
  painter.setBrush(enabled ? QColor(44, 110, 190) : QColor(150, 150, 150));
  // The painter works in logical units, so the square is placed by the device-independent size.
  // For a 16 x 16 box, 16 * 0.3125 = 5 and 16 * 0.375 = 6: a square of 6 with a margin of 5 on
  // each side.
  QSizeF size = p.deviceIndependentSize();
  painter.drawRect(QRectF(size.width() * 0.3125, size.height() * 0.3125, size.width() * 0.375, size.height() * 0.375));
  return p;
}

QPixmap BusyFrame(int frame) {
  const int side = 24;
  QPixmap p(side, side);
  p.fill(Qt::transparent);
  QPainter painter(&p);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  for (int i = 0; i < kBusyFrames; ++i) {
    // The lit dot runs round clockwise; the two behind it fade.
    int age = (frame - i + kBusyFrames) % kBusyFrames;
    // With frame 2, dot 2 has age 0, dot 1 age 1 and dot 0 age 2, while dot 7 gets (2 - 7 + 8) % 8
    // = 3 and stays grey. Adding kBusyFrames keeps the remainder from going negative for a frame
    // of 0 or more.
    QColor c = age == 0 ? QColor(235, 120, 90) : age == 1 ? QColor(190, 90, 70) : age == 2 ? QColor(140, 70, 60)
                                                                                         : QColor(80, 80, 80);
    painter.setBrush(c);
    // Each dot is drawn straight above the centre after the axes were turned by 45 degrees per
    // index; save and restore keep the turns from adding up.
    painter.save();
    painter.translate(side / 2.0, side / 2.0);
    painter.rotate(i * 360.0 / kBusyFrames);
    painter.drawEllipse(QPointF(0, -8), 2.5, 2.5);
    painter.restore();
  }
  return p;
}

// ---- delegate

QRect FolderStateDelegate::StateRect(const QRect& row) {
  // Painting, click testing and StateRectOf share this rectangle, so the spot that reacts is the
  // spot that is drawn. In a row 20 pixels high the picture starts 2 pixels down.
  return QRect(row.x() + 2, row.y() + (row.height() - kStateSize) / 2, kStateSize, kStateSize);
}

void FolderStateDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  auto* view = dynamic_cast<const TclFolderTreeView*>(option.widget);
  FolderItem* item = view ? view->ItemOf(view->itemFromIndex(index)) : nullptr;
  bool enabled = option.state & QStyle::State_Enabled;
  QRect row = option.rect;
  if (item) p->drawPixmap(StateRect(row), MarkPicture(filter_.ShownMark(*item), enabled));
  QRect iconRect(row.x() + kStateSize + 6, row.y() + (row.height() - kIconSize) / 2, kIconSize, kIconSize);
  QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
  if (!icon.isNull()) icon.paint(p, iconRect, Qt::AlignCenter, enabled ? QIcon::Normal : QIcon::Disabled);
  QString text = index.data(Qt::DisplayRole).toString();
  QRect textRect(iconRect.right() + 5, row.y(), row.right() - iconRect.right() - 5, row.height());
  int w = option.fontMetrics.horizontalAdvance(text) + 6;
  // The selection colour covers the text with a small margin, not the state picture or the icon,
  // and is capped at the row's width when the text is too long and gets elided.
  QRect back(textRect.x() - 2, row.y() + 1, std::min(w, textRect.width() + 2), row.height() - 2);
  if (option.state & QStyle::State_Selected) {
    p->fillRect(back, enabled ? QColor(51, 153, 255) : QColor(200, 200, 200));
    p->setPen(enabled ? Qt::white : QColor(90, 90, 90));
  } else {
    p->setPen(enabled ? Qt::black : QColor(120, 120, 120));
  }
  p->setFont(option.font);
  p->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, option.fontMetrics.elidedText(text, Qt::ElideRight, textRect.width()));
}

QSize FolderStateDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QString text = index.data(Qt::DisplayRole).toString();
  int h = std::max(20, option.fontMetrics.height() + 4);
  // Must follow the offsets in paint. There the text starts 42 pixels into the row (22 + 16 - 1 +
  // 5); the fixed 16 + 16 + 13 + 6 = 51 pixels cover that and leave a little room, so a row of
  // this width shows the whole name.
  return QSize(kStateSize + kIconSize + 13 + option.fontMetrics.horizontalAdvance(text) + 6, h);
}

bool FolderStateDelegate::editorEvent(QEvent* e, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) {
  auto* view = dynamic_cast<const TclFolderTreeView*>(option.widget);
  FolderItem* item = view ? view->ItemOf(view->itemFromIndex(index)) : nullptr;
  // Marks must not change while a job runs, because its result is merged into the same items
  // afterwards.
  if (!item || filter_.Busy()) return false;
  switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease: {
      auto* me = static_cast<QMouseEvent*>(e);
      // Press and double click on the picture are consumed without effect and the mark changes on
      // the release, so press and release together make one change. Outside the picture the event
      // is left to the view.
      if (me->button() != Qt::LeftButton || !StateRect(option.rect).contains(me->position().toPoint())) return false;
      if (e->type() == QEvent::MouseButtonRelease) filter_.Click(*item);
      return true;
    }
    case QEvent::KeyPress:
      if (static_cast<QKeyEvent*>(e)->key() == Qt::Key_Space) {
        filter_.Click(*item);
        return true;
      }
      return false;
    default:
      return false;
  }
}

// ---- tree view

TclFolderTreeView::TclFolderTreeView(QWidget* parent) : QTreeWidget(parent) {
  setObjectName(QStringLiteral("folderTree"));
  setHeaderHidden(true);
  setColumnCount(1);
  setRootIsDecorated(true);
  setItemsExpandable(true);
  setExpandsOnDoubleClick(false);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setDragEnabled(false);
  setFrameShape(QFrame::NoFrame);
  setUniformRowHeights(true);
  setIconSize(QSize(kIconSize, kIconSize));
  setIndentation(19);
  setAutoFillBackground(true);
  header()->setStretchLastSection(false);
  // Sizing the column to its content, with stretching off, lets long names widen the tree so that
  // it scrolls sideways.
  header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  QPalette pal = palette();
  pal.setColor(QPalette::Base, Qt::white);
  pal.setColor(QPalette::Window, Qt::white);
  pal.setColor(QPalette::Text, Qt::black);
  setPalette(pal);
  viewport()->setCursor(Qt::ArrowCursor);
}

FolderItem* TclFolderTreeView::ItemOf(QTreeWidgetItem* node) const {
  if (!node) return nullptr;
  // The node carries the item's address as an integer and does not own it. A node without that
  // data yields 0 and so null; the address is good only as long as the model keeps the item.
  return reinterpret_cast<FolderItem*>(node->data(0, Qt::UserRole).value<quintptr>());
}

QRect TclFolderTreeView::StateRectOf(QTreeWidgetItem* node) const {
  return FolderStateDelegate::StateRect(visualItemRect(node));
}

// ---- filter

FileFilter::FileFilter(QWidget* host, QRect treeRect, QRect busyRect) : QObject(host), host_(host) {
  tree_ = new TclFolderTreeView(host);
  tree_->setGeometry(treeRect);
  tree_->setFont(ui::CurrentFont(Sc(16)));
  tree_->setItemDelegate(new FolderStateDelegate(*this, tree_));
  busyImage_ = new QLabel(host);
  busyImage_->setObjectName(QStringLiteral("filterBusy"));
  busyImage_->setGeometry(busyRect);
  busyImage_->setAlignment(Qt::AlignCenter);
  busyImage_->setAttribute(Qt::WA_TransparentForMouseEvents);
  busyImage_->setPixmap(BusyFrame(0));
  busyImage_->hide();
  timer_ = new QTimer(this);
  // Ten frames a second, so the eight frames make one turn in 0.8 seconds.
  timer_->setInterval(100);
  connect(timer_, &QTimer::timeout, this, [this] { Tick(); });
  connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* node) { Expand(node); });
  connect(tree_, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* node) {
    // Collapsing deletes the child nodes, while their items stay in the model with their marks.
    // The next expansion builds new nodes from them.
    for (QTreeWidgetItem* c : node->takeChildren()) {
      ForgetNodes(c);
      delete c;
    }
    // Without child nodes the arrow would vanish, and the folder could not be opened again from
    // it.
    node->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  });
}

FileFilter::~FileFilter() {
  // The job uses this object and its stop flag, so the worker is joined before any member goes.
  // ClearTree then needs tree_, so the filter has to be destroyed before the tree.
  StopWorker();
  ClearTree();
}

void FileFilter::StopWorker() {
  // The flag is raised before the join so that a folder scan ends at its next check, and lowered
  // only after it, when nobody is left to miss it. Opening a source and computing the data size do
  // not look at the flag, so the join waits for them to finish.
  stop_.store(true);
  if (worker_.joinable()) worker_.join();
  stop_.store(false);
  // A done function may already be queued when the worker is joined; the new number makes it
  // stale.
  ++generation_;
}

void FileFilter::RunJob(std::function<void()> work, std::function<void()> done) {
  // Assigning to a thread that is still joinable would terminate the program. When a done function
  // starts the next job, the old thread has already posted its result, so this join is short.
  if (worker_.joinable()) worker_.join();
  uint64_t gen = generation_;
  // The hooks are copied on the window thread, so replacing them during a job does not race with
  // the worker.
  auto before = beforeWork;
  auto after = afterWork;
  worker_ = std::thread([this, work = std::move(work), done = std::move(done), gen, before, after]() mutable {
    if (before) before();
    work();
    if (after) after();
    QMetaObject::invokeMethod(
        this, [this, done = std::move(done), gen] {
          // Runs on the window thread, where generation_ is changed too, so the comparison needs
          // no lock. A stale result is dropped and its shared data freed with the function.
          if (gen == generation_) done();
        },
        Qt::QueuedConnection);
  });
}

int FileFilter::ShownMark(const FolderItem& item) const {
  return pendingItem_ == &item ? pendingMark_ : item.mark;
}

QString FileFilter::NodeText(const FolderItem& item) {
  if (item.isRoot) {
    const auto& root = static_cast<const RootItem&>(item);
    if (!root.label.empty()) return FromU16(root.label);
    return QStringLiteral("%1 (%2)").arg(ui::Msg(20072), QString::fromStdString(SizeText(root.length)));
  }
  return FromU16(item.name);
}

void FileFilter::EnterBusy() {
  busy_ = true;
  frame_ = 0;
  tree_->setEnabled(false);
  busyImage_->setPixmap(BusyFrame(frame_));
  busyImage_->show();
  busyImage_->raise();
  timer_->start();
  if (onBusyChanged) onBusyChanged(true);
}

void FileFilter::LeaveBusy() {
  timer_->stop();
  // Tick has been adding the running total to this node's text, so the plain text is put back
  // while scanning_ still points to the item.
  if (scanning_ && scanning_->node) static_cast<QTreeWidgetItem*>(scanning_->node)->setText(0, NodeText(*scanning_));
  scanning_ = nullptr;
  pendingItem_ = nullptr;
  busyImage_->hide();
  tree_->setEnabled(true);
  tree_->viewport()->update();
  // Cleared before the callbacks, so that they find the filter idle and may start a new job.
  busy_ = false;
  if (onBusyChanged) onBusyChanged(false);
  if (onIdle) onIdle();
}

void FileFilter::Tick() {
  frame_ = (frame_ + 1) % kBusyFrames;
  busyImage_->setPixmap(BusyFrame(frame_));
  if (scanning_ && scanning_->node)
    static_cast<QTreeWidgetItem*>(scanning_->node)
        ->setText(0, QStringLiteral("%1 (%2 Bytes)").arg(NodeText(*scanning_), FromU16(ThousandsText(total_.load()))));
}

QTreeWidgetItem* FileFilter::MakeNode(FolderItem& item) {
  auto* n = new QTreeWidgetItem();
  n->setText(0, NodeText(item));
  n->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(&item)));
  n->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  QStyle* st = tree_->style();
  if (item.isRoot)
    n->setIcon(0, st->standardIcon(QStyle::SP_DriveHDIcon));
  else if (item.isFolder)
    n->setIcon(0, QIcon(ui::Picture(ui::pic::kFolderIcon)));
  else
    n->setIcon(0, st->standardIcon(QStyle::SP_FileIcon));
  bool opens = item.isFolder && (!item.isRoot || static_cast<RootItem&>(item).CanOpen());
  // A folder not yet read gets an arrow although it may turn out empty; one that was read shows it
  // only if it has children. A root that cannot be opened has none.
  bool children = opens && (!item.listed || !item.children.empty());
  n->setChildIndicatorPolicy(children ? QTreeWidgetItem::ShowIndicator : QTreeWidgetItem::DontShowIndicator);
  item.node = n;
  return n;
}

void FileFilter::ForgetNodes(QTreeWidgetItem* node) {
  // Whatever uses item->node later, such as Tick or MergeListing, would otherwise follow a pointer
  // to a deleted node.
  if (FolderItem* item = tree_->ItemOf(node)) item->node = nullptr;
  for (int i = 0; i < node->childCount(); ++i) ForgetNodes(node->child(i));
}

void FileFilter::FillChildren(QTreeWidgetItem* node) {
  FolderItem* item = tree_->ItemOf(node);
  if (!item) return;
  for (QTreeWidgetItem* c : node->takeChildren()) {
    ForgetNodes(c);
    delete c;
  }
  QList<QTreeWidgetItem*> nodes;
  // Only direct children get nodes; deeper ones follow when their own folder is expanded.
  for (auto& c : item->children) nodes.push_back(MakeNode(*c));
  node->addChildren(nodes);
  if (item->listed && item->children.empty()) {
    node->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
    node->setExpanded(false);
  } else {
    node->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  }
}

void FileFilter::SyncNodes(QTreeWidgetItem* node) {
  FolderItem* item = tree_->ItemOf(node);
  if (!item) return;
  if (node->isExpanded()) {
    // Comparing counts is enough, because MergeListing deletes the node of a replaced item. With 5
    // nodes and one item replaced, 4 nodes face 5 items and the level is rebuilt.
    if (node->childCount() != int(item->children.size())) {
      FillChildren(node);
      return;
    }
    for (int i = 0; i < node->childCount(); ++i) SyncNodes(node->child(i));
  } else if (item->isFolder && item->listed && item->children.empty()) {
    node->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
  }
}

void FileFilter::MergeListing(FolderItem& folder, Listing& listing) {
  FileFilterModel::Merge(folder, listing, [this](FolderItem& gone) {
    // The item is still alive here, as Merge erases it after this call. An item below a collapsed
    // folder has no node, and deleting a node also removes it from its parent.
    if (auto* n = static_cast<QTreeWidgetItem*>(gone.node)) {
      ForgetNodes(n);
      delete n;
    }
  });
}

void FileFilter::ClearTree() {
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) ForgetNodes(tree_->topLevelItem(i));
  tree_->clear();
}

void FileFilter::ShowRoots() {
  ClearTree();
  for (auto& r : model_.Roots()) tree_->addTopLevelItem(MakeNode(*r));
}

// Carries the results of opening a source from the worker to the window thread. The entry of
// labels at an index belongs to the drive at the same index.
struct FileFilter::Opened {
  int error = 0;
  SourceDisk source;
  std::vector<std::unique_ptr<clFunDrive>> drives;
  std::vector<std::u16string> labels;
  uint64_t dataSize = 0;
};

void FileFilter::BuildRoots(const std::string& path) {
  StopWorker();
  opening_ = false;
  // Has to come before the tree and model are cleared, because it still reads the scanned item and
  // its node.
  if (busy_) LeaveBusy();
  ClearTree();
  model_.Clear();
  // The roots point at views of these drives, so the model is emptied first; the drives were built
  // from the disk, so they go before the source.
  drives_.clear();
  source_.reset();
  path_ = path;
  if (path.empty()) return;
  EnterBusy();
  opening_ = true;
  auto opened = std::make_shared<Opened>();
  RunJob(
      [opened, path] {
        opened->error = OpenSourceDisk(path, opened->source);
        if (opened->error != 0 || !opened->source.disk) return;
        opened->drives = BuildPartitionList(*opened->source.disk);
        for (auto& d : opened->drives) {
          std::u16string label;
          int error = 0;
          if (auto reader = OpenVolumeReader(d->View(), d->Kind(), error)) {
            if (reader->GetLabel(label) != 0) label.clear();
          }
          while (!label.empty() && label.back() == u' ') label.pop_back();
          // Pushed for each drive, empty when the volume or its label could not be read, so that
          // the indexes stay in step.
          opened->labels.push_back(label);
        }
        opened->dataSize = SelectionDataSize(*opened->source.disk, {}, {});
      },
      [this, opened] {
        opening_ = false;
        bool ok = opened->error == 0 && opened->source.disk;
        if (ok) {
          source_ = std::make_unique<SourceDisk>(std::move(opened->source));
          drives_ = std::move(opened->drives);
          // Partition numbers start at 1: the drive at index 0 becomes root 1, which
          // SelectionDataSize maps back with n - 1.
          for (size_t i = 0; i < drives_.size(); ++i)
            model_.AddRoot(int(i) + 1, drives_[i]->Kind(), drives_[i]->ByteLength(), opened->labels[i], &drives_[i]->View());
          ShowRoots();
        }
        if (ok && onDataSize) onDataSize(opened->dataSize, {}, {});
        LeaveBusy();
      });
}

void FileFilter::Expand(QTreeWidgetItem* node) {
  FolderItem* item = tree_->ItemOf(node);
  if (!item || !item->isFolder || busy_) return;
  RootItem& root = FileFilterModel::RootOf(*item);
  if (!root.CanOpen()) return;
  if (item->listed) {
    FillChildren(node);
    return;
  }
  EnterBusy();
  auto listing = std::make_shared<Listing>();
  // The worker gets a copy, since the item itself belongs to the window thread.
  auto entry = std::make_shared<TreeEntry>(item->entry);
  bool isRoot = item->isRoot;
  std::u16string path = FileFilterModel::PathOf(*item, false);
  RootItem* r = &root;
  // A null folder stands for the partition's root directory, and depth 1 reads the direct children
  // only.
  RunJob([this, r, listing, entry, isRoot, path] { ReadFolder(*r, isRoot ? nullptr : entry.get(), path, 1, &stop_, nullptr, *listing); },
         [this, item, listing] {
           MergeListing(*item, *listing);
           // The node is looked up again through the item, because ClearTree or ShowRoots may have
           // removed or replaced it during the read.
           if (item->node) FillChildren(static_cast<QTreeWidgetItem*>(item->node));
           LeaveBusy();
         });
}

void FileFilter::Click(FolderItem& item) {
  uint8_t m = FileFilterModel::ClickMark(item);
  if (m != item.mark) SetMark(item, m);
}

// Does not wait: the scan returns at its next check, and its done function then leaves the busy
// state with the old mark.
void FileFilter::Cancel() { stop_.store(true); }

void FileFilter::Abort() {
  StopWorker();
  if (opening_) path_.clear();
  opening_ = false;
  // StopWorker made the job's done function stale, so the busy state has to be ended here.
  if (busy_) LeaveBusy();
}

void FileFilter::SetMark(FolderItem& item, uint8_t mark) {
  if (busy_) return;
  // Cancel leaves the flag raised, which would end this scan at once.
  stop_.store(false);
  EnterBusy();
  pendingItem_ = &item;
  pendingMark_ = mark;
  tree_->viewport()->update();
  // A file has nothing below it, and a partition left out as a whole is passed on by its number,
  // so neither needs a scan.
  if (!item.isFolder || item.isRoot) {
    Commit(item, mark);
    return;
  }
  // A folder is read whole first, so that its marks and counts cover everything below it.
  scanning_ = &item;
  total_.store(0);
  auto listing = std::make_shared<Listing>();
  auto entry = std::make_shared<TreeEntry>(item.entry);
  std::u16string path = FileFilterModel::PathOf(item, false);
  RootItem* r = &FileFilterModel::RootOf(item);
  auto result = std::make_shared<int>(0);
  RunJob([this, r, listing, entry, path, result] { *result = ReadFolder(*r, entry.get(), path, -1, &stop_, &total_, *listing); },
         [this, &item, listing, mark, result] {
           // Done even after a stop: what was read is kept, and a folder whose listing broke off
           // stays unlisted.
           MergeListing(item, *listing);
           if (item.node) SyncNodes(static_cast<QTreeWidgetItem*>(item.node));
           if (*result != 0) {
             // Stopped or unreadable: the old mark stays (items read so far stay too).
             LeaveBusy();
             return;
           }
           Commit(item, mark);
         });
}

void FileFilter::Commit(FolderItem& item, uint8_t mark) {
  model_.ApplyMark(item, mark);
  // Cleared after ApplyMark, so the picture passes from the pending mark to the stored one. The
  // busy state goes on until the data size is known.
  pendingItem_ = nullptr;
  tree_->viewport()->update();
  FeedDataSize();
}

void FileFilter::FeedDataSize() {
  // The selection is worked out here because it reads the items; the worker gets copies.
  std::vector<std::string> excludes = model_.Excludes();
  std::vector<int> skips = model_.SkippedPartitions();
  if (!source_ || !source_->disk) {
    LeaveBusy();
    return;
  }
  auto size = std::make_shared<uint64_t>(0);
  // Owned by source_, which BuildRoots releases only after the worker was joined.
  clCustomDiskObject* disk = source_->disk.get();
  RunJob([disk, excludes, skips, size] { *size = SelectionDataSize(*disk, excludes, skips); },
         [this, excludes, skips, size] {
           if (onDataSize) onDataSize(*size, excludes, skips);
           LeaveBusy();
         });
}

}  // namespace korv::app
