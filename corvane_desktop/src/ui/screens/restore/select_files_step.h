#pragma once
// SelectFilesStep: the Restore page's second step, over one file restore
// point read in full and its tree: "<n> files selected", the restore
// point's summary with the day and time pickers (over the restore points of
// its set on the same destination; a point of a backup that failed, or
// dated ahead, is tagged there and said in a notice under them,
// restore_point_marks.h), "Show backup job(s) outside
// retention", the folder tree and the current folder's list (item models,
// nothing per row), and Back and Continue. Continue is enabled while
// anything is marked, even an empty folder; the destination step refuses
// a selection without files.
//
// The step holds the tree and the marks; the page opens restore points
// (the pickers ask for one through pointChosen) and takes the request.
// GUI thread.
#include <QtWidgets/QFrame>

#include <memory>
#include <vector>

#include "services/catalog/manifest_info.h"
#include "services/restore/file_tree.h"
#include "ui/screens/restore/file_marks.h"
#include "ui/screens/restore/file_restore_request.h"

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTableView;
class QTreeView;

namespace corvane::ui {

class ElidedLabel;
class TintedBox;
class FolderListModel;
class FolderTreeModel;

class SelectFilesStep : public QFrame {
  Q_OBJECT
 public:
  explicit SelectFilesStep(QWidget* parent = nullptr);
  ~SelectFilesStep() override;

  // Shows `point` (its file list read) with its tree: the root and its
  // first-level folders expanded, the root current, nothing marked.
  // `listed`: the page's listing, for the pickers.
  void open(ManifestInfo point, FileTreeNode root, const std::vector<ManifestInfo>& listed);
  const ManifestInfo* restorePoint() const { return point_.get(); }
  const FileTreeNode* root() const { return root_.get(); }
  const FileTreeNode* currentFolder() const { return current_; }
  const FileMarks& marks() const { return marks_; }
  bool showOutsideRetention() const { return outsideRetention_; }
  // The point and the marked files, in marking order (after open()).
  FileRestoreRequest request() const;
  // Drops the restore point, its tree and the marks.
  void clear();

  void toggle(const FileTreeNode* node);
  void setCurrentFolder(const FileTreeNode* folder);
  // Finds a node by its path of names below the root ("Docs/a.txt").
  const FileTreeNode* nodeByPath(const QString& path) const;

  QTreeView* treeView() const { return tree_; }
  QTableView* listView() const { return list_; }
  FolderTreeModel* treeModel() const { return treeModel_; }
  FolderListModel* listModel() const { return listModel_; }

 signals:
  void backRequested();
  void continueRequested();
  // The pickers chose another restore point (as listed: its head).
  void pointChosen(const corvane::ManifestInfo& point);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QHBoxLayout* buildHeading();
  QHBoxLayout* buildPointRow();
  QFrame* buildBox();
  QTreeView* buildTree();
  QStackedWidget* buildList();
  QHBoxLayout* buildButtons();
  void setKeyboardOrder();
  void markToggled(const FileTreeNode* node);
  void syncPickers();
  void syncMarks();
  void syncPlace();
  void onTreeClicked(const QModelIndex& index);
  void onListClicked(const QModelIndex& index);
  void fitColumns();

  std::unique_ptr<ManifestInfo> point_;
  std::unique_ptr<FileTreeNode> root_;
  std::vector<ManifestInfo> listed_;
  const FileTreeNode* current_ = nullptr;
  FileMarks marks_;
  bool outsideRetention_ = false;
  // A click on a mark toggles through the model and then reaches the
  // view's clicked(): that click is not a second toggle.
  bool markClicked_ = false;

  QLabel* count_;
  QLabel* summary_;
  TintedBox* pointNote_;
  QComboBox* day_;
  QComboBox* time_;
  QCheckBox* outside_;
  ElidedLabel* place_;
  QTreeView* tree_;
  QStackedWidget* listStack_;
  QTableView* list_;
  QLabel* emptyFolder_;
  QPushButton* back_;
  QPushButton* continue_;
  FolderTreeModel* treeModel_;
  FolderListModel* listModel_;
};

}  // namespace corvane::ui
