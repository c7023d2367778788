/*
 * Presents a tree of files to Qt views as a folder tree and as a list of one folder, with check
 * boxes read from FileMarks. Tree rows are built on demand: rowCount() and index() call
 * subfolders(), which sorts a folder's subfolders once and stores the parent and row of each in
 * folders_, where parent() and indexOf() read them back. The list sorts its rows in setFolder(). A
 * click on a check box reaches setData(), which only emits toggleRequested(); after the marks
 * change, marksChanged() makes the views read them again. Indexes and caches hold node addresses,
 * so the tree must stay in place while it is set.
 */
#include "ui/screens/restore/file_tree_models.h"

#include <QtGui/QColor>
#include <QtGui/QFont>

#include <algorithm>

#include "ui/screens/restore/file_marks.h"
#include "ui/screens/restore/restore_texts.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

namespace {

QString nameOf(const FileTreeNode& node) { return QString::fromStdString(node.name); }

Qt::CheckState checkOf(bool marked) { return marked ? Qt::Checked : Qt::Unchecked; }

}  // namespace

// Works out each lower-case key once instead of in every comparison. The sort is stable, so names
// that differ only in case, such as "Docs" and "docs", stay in tree order. The result points into
// folder.children and is valid only while that vector is unchanged.
std::vector<const FileTreeNode*> sortedChildren(const FileTreeNode& folder, bool foldersOnly) {
  struct Keyed {
    QString key;
    const FileTreeNode* node;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(folder.children.size());
  for (const FileTreeNode& child : folder.children) {
    if (foldersOnly && !child.isDirectory) continue;
    keyed.push_back({nameOf(child).toLower(), &child});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.node->isDirectory != b.node->isDirectory) return a.node->isDirectory;
    return a.key < b.key;
  });
  std::vector<const FileTreeNode*> out;
  out.reserve(keyed.size());
  for (const Keyed& k : keyed) out.push_back(k.node);
  return out;
}

// ---- FolderTreeModel

FolderTreeModel::FolderTreeModel(const FileMarks& marks, QObject* parent)
    : QAbstractItemModel(parent),
      marks_(marks),
      folderIcon_(iconPixmap(QStringLiteral("folder"), 18, AppTheme::warning())) {}

// folders_ is keyed by node address, so entries of the old tree must go before the new one is
// shown. A null root leaves a model without rows.
void FolderTreeModel::setTree(const FileTreeNode* root, const QString& rootLabel, const QString& rootIcon) {
  beginResetModel();
  rootIcon_ = QIcon(iconPixmap(rootIcon, 18, AppTheme::brand()));
  folders_.clear();
  root_ = root;
  current_ = root;
  rootLabel_ = rootLabel;
  endResetModel();
}

FolderTreeModel::Folder& FolderTreeModel::folder(const FileTreeNode* node) const { return folders_[node]; }

// Lists the subfolders on the first call and answers from folders_ afterwards. This is also the
// one place where a folder learns its parent and row, so a folder gets a valid index only once its
// parent has been listed.
const std::vector<const FileTreeNode*>& FolderTreeModel::subfolders(const FileTreeNode* node) const {
  Folder& entry = folder(node);
  if (!entry.listed) {
    entry.listed = true;
    entry.subfolders = sortedChildren(*node, true);
    for (std::size_t i = 0; i < entry.subfolders.size(); ++i) {
      // Adding a child may rehash folders_, but unordered_map keeps references to its elements
      // valid, so entry can still be used throughout the loop.
      Folder& child = folder(entry.subfolders[i]);
      child.parent = node;
      child.row = static_cast<int>(i);
    }
  }
  return folders_[node].subfolders;
}

const FileTreeNode* FolderTreeModel::nodeAt(const QModelIndex& index) const {
  return index.isValid() ? static_cast<const FileTreeNode*>(index.internalPointer()) : nullptr;
}

// Gives an invalid index for a node whose parent has not been listed yet, because its row is not
// known. The root needs no entry in folders_, as it is always row 0 at the top.
QModelIndex FolderTreeModel::indexOf(const FileTreeNode* node) const {
  if (!node || !root_) return {};
  if (node == root_) return createIndex(0, 0, const_cast<FileTreeNode*>(root_));
  auto it = folders_.find(node);
  if (it == folders_.end() || !it->second.parent) return {};
  return createIndex(it->second.row, 0, const_cast<FileTreeNode*>(node));
}

// current_ changes before the first signal, so a view that reads the old row in response already
// gets the plain font and no tint. A folder not yet listed gets no signal; data() compares with
// current_ whenever its row is read.
void FolderTreeModel::setCurrent(const FileTreeNode* node) {
  if (node == current_) return;
  const QModelIndex before = indexOf(current_);
  current_ = node;
  if (before.isValid()) emit dataChanged(before, before, {Qt::FontRole, Qt::BackgroundRole});
  const QModelIndex after = indexOf(current_);
  if (after.isValid()) emit dataChanged(after, after, {Qt::FontRole, Qt::BackgroundRole});
}

void FolderTreeModel::marksChanged() {
  // Any row may have changed: each folder row known so far is re-read (the
  // views repaint only those they show).
  if (!root_) return;
  const QModelIndex top = indexOf(root_);
  emit dataChanged(top, top, {Qt::CheckStateRole});
  for (const auto& [node, entry] : folders_) {
    // dataChanged covers rows under a single parent, so each listed folder sends its own range,
    // from its first subfolder to its last.
    if (!entry.listed || entry.subfolders.empty()) continue;
    const QModelIndex first = indexOf(entry.subfolders.front());
    const QModelIndex last = indexOf(entry.subfolders.back());
    emit dataChanged(first, last, {Qt::CheckStateRole});
  }
}

// The index carries the node's address as its internal pointer, which nodeAt() turns back into the
// node. At the top level only row 0, the root, exists.
QModelIndex FolderTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (!root_ || column != 0 || row < 0) return {};
  if (!parent.isValid()) return row == 0 ? createIndex(0, 0, const_cast<FileTreeNode*>(root_)) : QModelIndex();
  const auto& children = subfolders(nodeAt(parent));
  if (row >= static_cast<int>(children.size())) return {};
  return createIndex(row, 0, const_cast<FileTreeNode*>(children[static_cast<std::size_t>(row)]));
}

QModelIndex FolderTreeModel::parent(const QModelIndex& child) const {
  const FileTreeNode* node = nodeAt(child);
  if (!node || node == root_) return {};
  auto it = folders_.find(node);
  if (it == folders_.end() || !it->second.parent) return {};
  return indexOf(it->second.parent);
}

// Asking for a count sorts that folder's subfolders if this has not been done. hasChildren() comes
// through here too, so drawing an expander lists one level below the row, but no deeper.
int FolderTreeModel::rowCount(const QModelIndex& parent) const {
  if (!root_) return 0;
  if (!parent.isValid()) return 1;
  if (parent.column() != 0) return 0;
  return static_cast<int>(subfolders(nodeAt(parent)).size());
}

int FolderTreeModel::columnCount(const QModelIndex&) const { return 1; }

bool FolderTreeModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

QVariant FolderTreeModel::data(const QModelIndex& index, int role) const {
  const FileTreeNode* node = nodeAt(index);
  if (!node) return {};
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return node == root_ ? rootLabel_ : nameOf(*node);
    case Qt::ToolTipRole:
      return node == root_ ? rootLabel_ : QString::fromStdString(node->relativePath);
    case Qt::CheckStateRole:
      return checkOf(marks_.isMarked(node));
    case Qt::DecorationRole:
      return node == root_ ? rootIcon_ : folderIcon_;
    case Qt::FontRole:
      return AppTheme::font(13, node == current_ ? QFont::Bold : QFont::Normal);
    case Qt::BackgroundRole:
      if (node == current_) {
        QColor tint = AppTheme::brand();
        // Alpha 26 of 255 is about a tenth, so the text stays readable on the tint.
        tint.setAlpha(26);
        return tint;
      }
      return {};
    default:
      return {};
  }
}

// The value passed in is ignored, because the marks decide what a toggle does. The check box shows
// a new state once the marks have changed and marksChanged() has been called.
bool FolderTreeModel::setData(const QModelIndex& index, const QVariant&, int role) {
  const FileTreeNode* node = nodeAt(index);
  if (!node || role != Qt::CheckStateRole) return false;
  emit toggleRequested(node);
  return true;
}

Qt::ItemFlags FolderTreeModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

// ---- FolderListModel

FolderListModel::FolderListModel(const FileMarks& marks, QObject* parent)
    : QAbstractTableModel(parent),
      marks_(marks),
      folderIcon_(iconPixmap(QStringLiteral("folder"), 18, AppTheme::warning())),
      fileIcon_(iconPixmap(QStringLiteral("description"), 18, AppTheme::muted())) {}

void FolderListModel::setFolder(const FileTreeNode* folder) {
  beginResetModel();
  folder_ = folder;
  rows_ = folder ? sortedChildren(*folder, false) : std::vector<const FileTreeNode*>{};
  endResetModel();
}

// Returns null outside the rows. An invalid index has row -1, so data() and setData() need no
// check of their own for it.
const FileTreeNode* FolderListModel::nodeAt(int row) const {
  return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[static_cast<std::size_t>(row)] : nullptr;
}

// Without rows the last index would be asked for at row -1, hence the check.
void FolderListModel::marksChanged() {
  if (!rows_.empty()) emit dataChanged(index(0, markColumn), index(rowCount() - 1, markColumn), {Qt::CheckStateRole});
}

// A table has rows only at the top level; a valid parent is a cell and has none below it.
int FolderListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int FolderListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columnTotal; }

QVariant FolderListModel::data(const QModelIndex& index, int role) const {
  const FileTreeNode* node = nodeAt(index.row());
  if (!node) return {};
  switch (index.column()) {
    case markColumn:
      if (role == Qt::CheckStateRole) return checkOf(marks_.isMarked(node));
      if (role == Qt::AccessibleTextRole) return QStringLiteral("Mark ") + nameOf(*node);
      return {};
    case iconColumn:
      if (role == Qt::DecorationRole) return node->isDirectory ? folderIcon_ : fileIcon_;
      return {};
    case nameColumn:
      if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return nameOf(*node);
      if (role == Qt::ToolTipRole) return QString::fromStdString(node->relativePath);
      return {};
    case sizeColumn:
      if (role == Qt::DisplayRole && !node->isDirectory) return _formatBytes(node->size);
      return {};
    case modifiedColumn:
      // modifiedAt may be unset, and the cell then stays blank.
      if (role == Qt::DisplayRole && node->modifiedAt) return formatModified(*node->modifiedAt);
      return {};
    default:
      return {};
  }
}

bool FolderListModel::setData(const QModelIndex& index, const QVariant&, int role) {
  const FileTreeNode* node = nodeAt(index.row());
  // Marks can be changed through the mark column only, matching flags(), which makes no other
  // column checkable.
  if (!node || role != Qt::CheckStateRole || index.column() != markColumn) return false;
  emit toggleRequested(node);
  return true;
}

QVariant FolderListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case nameColumn:
      return QStringLiteral("Name");
    case sizeColumn:
      return QStringLiteral("Size");
    case modifiedColumn:
      return QStringLiteral("Date modified");
    default:
      return QString();
  }
}

Qt::ItemFlags FolderListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (index.column() == markColumn) f |= Qt::ItemIsUserCheckable;
  return f;
}

}  // namespace corvane::ui
