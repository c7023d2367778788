#pragma once
// ToggleSwitch: an on/off switch (a checkable button drawn as a rounded
// track with a knob): brand blue when on, grey when off, faded while
// disabled. Space toggles it like a check box; its accessible name is the
// caller's, its state that of a check box. GUI thread.
#include <QtWidgets/QAbstractButton>

namespace corvane::ui {

class ToggleSwitch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit ToggleSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {40, 22}; }
  // The track's colour while on (brand blue unless a page has its own accent).
  void setOnColour(const QColor& colour) {
    onColour_ = colour;
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor onColour_;
};

}  // namespace corvane::ui
