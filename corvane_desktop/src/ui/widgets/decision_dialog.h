#pragma once
// DecisionDialog: a dialog that asks for a decision. Neither a click outside
// nor Escape closes it; it ends only through one of its buttons (each with
// its own result code) or when its window is closed, which finishes it with
// noChoice. Built as a title row (icon on a tinted square, bold title), a
// body the caller fills, and a row of buttons on the right. GUI thread.
#include <QtWidgets/QDialog>

class QHBoxLayout;
class QPushButton;
class QVBoxLayout;

namespace corvane::ui {

class DecisionDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int noChoice = -1;

  DecisionDialog(const QString& objectName, const QString& title, QWidget* parent = nullptr);
  // A title row with the icon on a square tinted with `tint`.
  void setTitleIcon(const QString& icon, const QColor& tint, int px = 24);
  QVBoxLayout* body() { return body_; }
  // Adds a button that finishes the dialog with `code`. Kinds: "filled",
  // "danger", "quiet" or plain (empty).
  QPushButton* addButton(const QString& text, int code, const QString& kind = {}, const QString& icon = {});
  // A text label in the body; muted when asked, plain text always.
  void addText(const QString& text, bool muted = false, int px = 14);
  // With a fixed width, makes the dialog as tall as its wrapped texts need
  // at that width (a dialog sized from its contents' one-line hints cuts
  // them). Done again when it is shown, once styles are applied.
  void fitHeightToWidth();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QHBoxLayout* titleRow_;
  QVBoxLayout* body_;
  QHBoxLayout* buttons_;
  bool chosen_ = false;
};

}  // namespace corvane::ui
