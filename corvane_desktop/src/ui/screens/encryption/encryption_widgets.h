#pragma once
// Small widgets of the encryption pages, each updated in place:
//  - StatusBanner: a tinted box (icon, bold title, text, an optional button
//    at its right end) whose colour, icon and texts can change;
//  - ActionTile: one row of the Actions card: icon, bold title, grey
//    description and a control at the right end, with a divider above that
//    the card shows between visible rows.
// GUI thread.
#include <QtGui/QColor>
#include <QtWidgets/QFrame>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace corvane::ui {

class StatusBanner : public QFrame {
  Q_OBJECT
 public:
  explicit StatusBanner(const QString& objectName, QWidget* parent = nullptr);
  // An empty button text hides the button.
  void setState(const QColor& colour, const QString& icon, const QString& title, const QString& text,
                const QString& buttonText = {});
  QPushButton* button() const { return button_; }
  QString title() const;
  QString text() const;
  QColor colour() const { return colour_; }

 private:
  QColor colour_;
  QLabel* icon_;
  QLabel* title_;
  QLabel* text_;
  QPushButton* button_;
};

class ActionTile : public QWidget {
  Q_OBJECT
 public:
  ActionTile(const QString& objectName, const QString& icon, const QString& title, const QString& description,
             QWidget* control, QWidget* parent = nullptr);
  void setDescription(const QString& text);
  QString description() const;
  QLabel* titleLabel() const { return title_; }
  QFrame* divider() const { return divider_; }
  QWidget* control() const { return control_; }
  // Room under the row for what belongs to it (the schedule's settings).
  QVBoxLayout* extra() const { return extra_; }

 private:
  QFrame* divider_;
  QLabel* title_;
  QLabel* description_;
  QWidget* control_;
  QVBoxLayout* extra_;
};

// A white card with a bold heading; `outline` colours its border.
QFrame* makeCard(const QString& objectName, const QString& heading, QVBoxLayout** body,
                 const QColor& outline = {});

// A button of the pages: "filled", "outlined" (the default look) or "danger"
// (red outline and text).
QPushButton* makeButton(const QString& objectName, const QString& text, const QString& kind = {});

}  // namespace corvane::ui
