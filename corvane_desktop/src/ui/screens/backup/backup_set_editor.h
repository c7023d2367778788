#pragma once
// BackupSetEditor: the card that creates a backup set or changes one: name,
// destinations with their folders, the folders to back up with their size,
// exclude patterns, the schedule section and the CDP and VSS options. It
// holds the editor's fields (EditorFields) and the folder statistics, which
// stay for the life of the page: a folder counted once is never counted
// again. FolderStats runs through the bridge's executor, never on the GUI
// thread; a count that ends after the page is gone is dropped.
//
// Saving refuses with the first failing rule (red message, editor left as
// it was), else stores through AppState::addBackupSet (a new set) or
// AppState::updateBackupSet (the stored set changed only in the editor's
// fields) and emits closed(). A failing store shows "Could not save: <error>"
// and the editor stays open. Object names "editor.<part>". GUI thread.
#include <QtCore/QDate>
#include <QtCore/QDateTime>
#include <QtWidgets/QFrame>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/backup_set.h"
#include "ui/screens/backup/editor_fields.h"

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace corvane::ui {

struct PageContext;
class DestinationRow;
class ScheduleSection;
class SyncFolderEnvironment;

// The seams of the editor that tests replace.
struct EditorSeams {
  const SyncFolderEnvironment* env = nullptr;                 // null: the machine's
  std::function<FolderCount(const std::string&)> folderStats; // empty: FolderStats::compute (on a worker)
  std::function<QDateTime()> now;                             // empty: the system clock
  std::function<bool()> encryptionConfigured;                 // on a worker; empty: the context's key service
};

class BackupSetEditor : public QFrame {
  Q_OBJECT
 public:
  BackupSetEditor(PageContext& context, EditorSeams seams, QWidget* parent = nullptr);

  void setSeams(EditorSeams seams) { seams_ = std::move(seams); }

  // Opens empty (the fields as they are: the defaults after a close).
  void openNew();
  // Loads the set into the fields and counts its folders.
  void openSet(const BackupSet& set);
  // Closes and resets the fields; the statistics stay.
  void cancel();
  void save();
  bool isOpen() const { return open_; }

  const EditorFields& fields() const { return fields_; }
  const std::map<std::string, FolderCount>& folderStats() const { return stats_; }
  bool computing() const { return computing_ > 0; }

 signals:
  void openChanged(bool open);

 private:
  void addNameField(QVBoxLayout* column);
  void addDestinations(QVBoxLayout* column);
  void addFolders(QVBoxLayout* column);
  void addExcludes(QVBoxLayout* column);
  void addOptions(QVBoxLayout* column);
  QHBoxLayout* buildButtons();
  void redraw();
  void drawFolders();
  void toggle(BackupDestination kind, bool wanted);
  void typePath(BackupDestination kind, const QString& text);
  void browse(BackupDestination kind);
  void addFolder();
  void computeStats(const std::string& path);
  void checkEncryption();
  const SyncFolderEnvironment& env() const;

  PageContext& context_;
  EditorSeams seams_;
  EditorFields fields_;
  std::string editedType_ = "file";
  std::map<std::string, FolderCount> stats_;
  std::vector<std::string> counting_;
  int computing_ = 0;
  bool open_ = false;
  std::optional<bool> encrypted_;

  QLabel* title_;
  QLineEdit* name_;
  QLabel* destinationsNote_;
  std::vector<DestinationRow*> rows_;
  QLabel* summary_;
  QVBoxLayout* foldersLayout_;
  std::vector<std::string> drawnFolders_;
  std::map<std::string, QWidget*> folderRows_;
  QLabel* totals_;
  QPlainTextEdit* excludes_;
  ScheduleSection* schedule_;
  QCheckBox* cdp_;
  QCheckBox* vss_;
  QPushButton* save_;
};

}  // namespace corvane::ui
