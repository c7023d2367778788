#pragma once
// TintedBox: a rounded box filled with a state's colour at low opacity
// (about 8 %) and bordered with it at a higher one (about 40 %), with an
// optional leading icon in the colour and a column the caller fills: the
// warning boxes of dialogs, banners and active-job cards. GUI thread.
#include <QtGui/QColor>
#include <QtWidgets/QFrame>

class QLabel;
class QVBoxLayout;

namespace corvane::ui {

class TintedBox : public QFrame {
  Q_OBJECT
 public:
  TintedBox(const QColor& colour, const QString& icon = {}, QWidget* parent = nullptr);
  QVBoxLayout* body() { return body_; }
  // Adds a wrapped plain-text line to the body, in `textColour` when valid.
  QLabel* addText(const QString& text, const QColor& textColour = {}, int px = 13);
  QColor colour() const { return colour_; }

 private:
  QColor colour_;
  QVBoxLayout* body_;
};

}  // namespace corvane::ui
