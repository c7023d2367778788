#pragma once
// ApplyLogDialog: "Apply-update log", the text of the last apply log (or
// why there is none), selectable, monospaced ("Consolas, Menlo, monospace",
// 11 pt), 600 px wide and scrolling; its one button "Close". GUI thread.
#include <QtWidgets/QDialog>

class QPlainTextEdit;

namespace corvane::ui {

class ApplyLogDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ApplyLogDialog(const QString& text, QWidget* parent = nullptr);
  QPlainTextEdit* view() const { return view_; }

 private:
  QPlainTextEdit* view_;
};

}  // namespace corvane::ui
