#pragma once
// SendDialog: the modal dialog that picks the recipients of a report copy,
// in its two variants: the backup report ("Send Backup Report", object
// "sendReportDialog") and the usage report ("Send Weekly/Monthly Usage
// Report", object "sendUsageDialog"). A header with the title, the box the
// caller gives (the report or the period), the notification rows (ticked by
// the RecipientPicker's rules; a switched-off entry dimmed, tagged
// "disabled" in the backup variant), the address field with "Add", chips of
// the typed addresses, the footer and "Cancel" / "Send Report" ("Send
// Report" only with a recipient). A click outside it, Escape, the close
// button and "Cancel" close it without a result. Children:
// "sendDialog.entry.<i>" (row, its ".check" box), "sendDialog.email",
// "sendDialog.add", "sendDialog.error", "sendDialog.chip.<address>",
// "sendDialog.footer", "sendDialog.cancel", "sendDialog.send",
// "sendDialog.close", "sendDialog.emptyBox". GUI thread.
#include <QtWidgets/QDialog>

#include <vector>

#include "ui/screens/reports/send_recipients.h"

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace corvane::ui {

enum class SendDialogKind { backupReport, usageReport };

class SendDialog : public QDialog {
  Q_OBJECT
 public:
  // `box` is the content of the box under the header; the dialog takes it.
  SendDialog(SendDialogKind kind, const QString& title, QWidget* box, const std::vector<NotificationEntry>& entries,
             QWidget* parent = nullptr);
  // Makes the open dialog a popup over its parent window, so a press
  // outside it reaches it and closes it without a result (a window-modal
  // dialog never hears those presses). Called after the presenter opened it.
  void cancelOnClickOutside();

  const RecipientPicker& picker() const { return picker_; }
  // The recipients as they were when "Send Report" closed the dialog.
  const std::vector<QString>& result() const { return result_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QHBoxLayout* buildHeader(const QString& title);
  QScrollArea* buildMiddle();
  void addEntries(QVBoxLayout* body);
  void addRecipientField(QVBoxLayout* body);
  QHBoxLayout* buildFooter();
  // The rows, the field, "Add", "Cancel", "Send Report", then the close button.
  void setKeyboardOrder();
  void addTyped();
  void redraw();

  SendDialogKind kind_;
  std::vector<NotificationEntry> entries_;
  RecipientPicker picker_;
  std::vector<QString> result_;
  std::vector<QCheckBox*> checks_;
  QLineEdit* email_;
  QLabel* error_;
  QWidget* chips_;
  QVBoxLayout* chipsLayout_;
  QWidget* scroll_;
  QWidget* middle_;
  QLabel* footerIcon_;
  QLabel* footer_;
  QPushButton* send_;
  QPushButton* add_;
  QPushButton* cancel_;
  QToolButton* close_;
};

// The box of the backup variant: a status dot, the set name and, when
// completed_at parses, "Completed <YYYY-MM-DD HH:MM local>".
QWidget* reportSummaryBox(const Json& report);
// The box of the usage variant: a date-range icon and the period line.
QWidget* periodSummaryBox(const QString& startText, const QString& endText);

}  // namespace corvane::ui
