#pragma once
// Chip: a small rounded label with an optional leading icon, in a colour on
// that colour at 10 % opacity ("Paused until …", "Archived", "Total 12",
// state chips of the wizards). Plain text always. GUI thread.
#include <QtGui/QColor>
#include <QtWidgets/QFrame>

class QLabel;

namespace corvane::ui {

class Chip : public QFrame {
  Q_OBJECT
 public:
  Chip(const QString& text, const QColor& colour, const QString& icon = {}, QWidget* parent = nullptr);
  void setText(const QString& text);
  void setColour(const QColor& colour);
  QString text() const;
  QColor colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void restyle();

  QColor colour_;
  QString icon_;
  QLabel* icon_label_ = nullptr;  // only with an icon
  QLabel* text_;
};

}  // namespace corvane::ui
