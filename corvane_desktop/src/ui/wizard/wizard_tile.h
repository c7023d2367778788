#pragma once
// WizardTile: the selectable card of the wizards' lists (destination kinds,
// instances, modes, VMs, volumes, presets): white with a thin light border,
// or tinted with the accent and bordered 1.5 px in it while selected. A
// click anywhere on it that no child took emits clicked() (unless the tile
// is disabled or `tappable` is off); the radio button or check box inside
// is the keyboard's way to it. A greyed tile shows its content muted.
// GUI thread.
#include <QtWidgets/QFrame>
#include <QtWidgets/QLabel>

class QHBoxLayout;
class QVBoxLayout;

namespace corvane::ui {

class WizardTile : public QFrame {
  Q_OBJECT
 public:
  explicit WizardTile(const QString& objectName, QWidget* parent = nullptr);
  void setSelected(bool selected);
  bool selected() const { return selected_; }
  void setTappable(bool tappable) { tappable_ = tappable; }
  // The row: leading control, then the column, then trailing widgets.
  QHBoxLayout* row() { return row_; }
  QVBoxLayout* column() { return column_; }

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void restyle();

  bool selected_ = false;
  bool tappable_ = true;
  QHBoxLayout* row_;
  QVBoxLayout* column_;
};

// A wrapping label that asks for the height its lines need at its width:
// inside a scrolling step a plain word-wrapped label keeps the height of one
// line and hides the rest.
class WrapLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

// A label in the wizards' text styles (plain text always; a WrapLabel when
// it wraps).
QLabel* wizardText(const QString& text, int px, QFont::Weight weight = QFont::Normal, bool muted = false,
                   bool wrap = false);

}  // namespace corvane::ui
