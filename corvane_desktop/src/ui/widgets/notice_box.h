#pragma once
// NoticeBox: what an action of a page could not do and why, in a red tinted
// box with a title, the reason and "Dismiss". Unlike the message bar's timed
// messages it stays until the user dismisses it (or the next notice replaces
// it), so a refusal that matters (a deletion that did not happen) is read,
// not missed. Hidden until present(). GUI thread.
#include <QtCore/QMargins>
#include <QtWidgets/QWidget>

class QLabel;
class QPushButton;

namespace corvane::ui {

class NoticeBox : public QWidget {
  Q_OBJECT
 public:
  // Named `name` (its parts "<name>.title", "<name>.text" and
  // "<name>.dismiss"), with `margins` around the box.
  explicit NoticeBox(const QString& name, QMargins margins = {}, QWidget* parent = nullptr);
  // Shows the notice (replacing one that is shown).
  void present(const QString& title, const QString& text);
  // Hides it, as its button does.
  void dismiss();
  QString title() const;
  QString text() const;

 private:
  QLabel* title_;
  QLabel* text_;
  QPushButton* dismiss_;
};

}  // namespace corvane::ui
