#pragma once
// DestinationRow: one destination kind in the set editor: a check box, the
// kind's icon and label, and while ticked (kinds other than the built-in
// cloud) the path field with "Browse" and the row's note (the network tip,
// the sync note). Clicking the row or its box reports the wanted state;
// typing reports the text; the editor decides and redraws it through
// show(). S3-compatible and Azure rows keep their path read-only ("Set with
// the command line"): their settings come from the command line and an edit
// must not drop them. Object name "editor.dest.<stored id>". GUI thread.
#include <QtWidgets/QFrame>

#include "models/backup_destination.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace corvane::ui {

class DestinationRow : public QFrame {
  Q_OBJECT
 public:
  explicit DestinationRow(BackupDestination kind, QWidget* parent = nullptr);
  BackupDestination kind() const { return kind_; }
  // Ticked or not, the path field's text (left alone while it is typed in
  // and already equal), and the note under it.
  void show(bool ticked, const QString& path);
  QLineEdit* pathField() const { return path_; }

 signals:
  void toggleWanted(bool wanted);
  void pathEdited(const QString& text);
  void browseClicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  BackupDestination kind_;
  bool ticked_ = false;
  int styled_ = -1;
  QCheckBox* check_;
  QWidget* pathLine_;
  QLineEdit* path_;
  QPushButton* browse_;
  QLabel* note_;
};

}  // namespace corvane::ui
