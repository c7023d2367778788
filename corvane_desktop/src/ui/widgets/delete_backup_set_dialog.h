#pragma once
// The confirmation before a backup set is deleted. Deleting always removes
// the set's record from this machine; the dialog asks which clean-ups go
// with it, three boxes that start off, on, off each time it opens:
//  1. "Also delete uploaded backup data" (every stored object at every
//     destination; cannot be undone),
//  2. "Also delete diagnostic logs on this machine",
//  3. "Also delete report history (server-side)".
// While row 1 is ticked a red warning box shows, the confirm button reads
// "Delete + wipe data", and it is enabled only once the field in the box
// holds exactly the set's name (one tick must not wipe a set's backups);
// clearing row 1 clears the field. For a set of another device rows 1 and 3
// are disabled: its backups and reports belong to that device. "Cancel",
// Escape and a click outside answer nothing. The content is at most 480 px
// wide. Names are shown as plain text. GUI thread.
#include <QtWidgets/QDialog>

#include <functional>
#include <optional>

#include "models/backup_set.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace corvane::ui {

class Presenter;
class TintedBox;

// The dialog's answer, in the order of the rows.
struct DeleteBackupSetChoice {
  bool wipeBackupData = false;
  bool deleteRunLogs = true;
  bool deleteReportHistory = false;
  bool operator==(const DeleteBackupSetChoice&) const = default;
};

class DeleteBackupSetDialog : public QDialog {
  Q_OBJECT
 public:
  DeleteBackupSetDialog(const QString& setName, bool ownedByAnotherDevice, QWidget* parent = nullptr);
  DeleteBackupSetChoice choice() const;
  // From now on a mouse press outside the dialog cancels it. Call once the
  // dialog is shown (it is shown again as a popup over its parent).
  void cancelOnClickOutside();

  static QString mirrorTooltip();

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void refresh();

  QString name_;
  QCheckBox* wipe_;
  QCheckBox* logs_;
  QCheckBox* reports_;
  TintedBox* warning_;
  QLineEdit* confirmName_;
  QPushButton* cancel_;
  QPushButton* delete_;
};

// Opens the dialog for `set` through the presenter; `onAnswer` hears the
// choice, or nothing on "Cancel", Escape or a click outside.
void showDeleteBackupSetDialog(Presenter& presenter, const BackupSet& set,
                               std::function<void(std::optional<DeleteBackupSetChoice>)> onAnswer);

}  // namespace corvane::ui
