#pragma once
// The two item models of the Select Files step, over one FileTreeNode tree
// that outlives them (setTree(nullptr) before it goes) and one FileMarks:
//  - FolderTreeModel: the folders only, one top row for the root (labelled
//    with the destination's name), each folder's subfolders sorted by name
//    in lower case. A folder without subfolders has no children here, so
//    the view shows no expander. Column 0 carries the mark (check state),
//    the icon and the name; the current folder is bold and tinted.
//  - FolderListModel: the children of one folder, folders first, each group
//    sorted by name in lower case, in five columns: mark, icon, "Name",
//    "Size" (empty for a folder), "Date modified" (local time).
// Both are lazy: a folder's sorted rows are worked out when a view first
// asks for them, and texts when a row is painted. A click on a mark asks
// the step (toggleRequested) rather than changing the marks itself.
// GUI thread.
#include <QtCore/QAbstractItemModel>
#include <QtGui/QIcon>

#include <unordered_map>
#include <vector>

#include "services/restore/file_tree.h"

namespace corvane::ui {

class FileMarks;

// The children of `folder` that are folders (`foldersOnly`) or all of them
// with folders first, each sorted by name in lower case.
std::vector<const FileTreeNode*> sortedChildren(const FileTreeNode& folder, bool foldersOnly);

class FolderTreeModel : public QAbstractItemModel {
  Q_OBJECT
 public:
  explicit FolderTreeModel(const FileMarks& marks, QObject* parent = nullptr);
  // `rootIcon`: the icon of the restore point's destination kind (a local
  // folder is no cloud).
  void setTree(const FileTreeNode* root, const QString& rootLabel, const QString& rootIcon = QStringLiteral("cloud"));
  void setCurrent(const FileTreeNode* folder);
  QModelIndex indexOf(const FileTreeNode* folder) const;
  const FileTreeNode* nodeAt(const QModelIndex& index) const;
  // Re-reads every mark shown (after the marks changed).
  void marksChanged();

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  bool hasChildren(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 signals:
  void toggleRequested(const corvane::FileTreeNode* node);

 private:
  struct Folder {
    const FileTreeNode* parent = nullptr;
    int row = 0;
    bool listed = false;
    std::vector<const FileTreeNode*> subfolders;
  };
  Folder& folder(const FileTreeNode* node) const;
  const std::vector<const FileTreeNode*>& subfolders(const FileTreeNode* node) const;

  const FileMarks& marks_;
  const FileTreeNode* root_ = nullptr;
  const FileTreeNode* current_ = nullptr;
  QString rootLabel_;
  mutable std::unordered_map<const FileTreeNode*, Folder> folders_;
  QIcon folderIcon_;
  QIcon rootIcon_;
};

class FolderListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { markColumn = 0, iconColumn, nameColumn, sizeColumn, modifiedColumn, columnTotal };
  explicit FolderListModel(const FileMarks& marks, QObject* parent = nullptr);
  void setFolder(const FileTreeNode* folder);
  const FileTreeNode* folder() const { return folder_; }
  const FileTreeNode* nodeAt(int row) const;
  void marksChanged();

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 signals:
  void toggleRequested(const corvane::FileTreeNode* node);

 private:
  const FileMarks& marks_;
  const FileTreeNode* folder_ = nullptr;
  std::vector<const FileTreeNode*> rows_;
  QIcon folderIcon_;
  QIcon fileIcon_;
};

}  // namespace corvane::ui
