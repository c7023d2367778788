#pragma once
// One step of the wizard rail: a 22-px circle (green with a check mark when
// completed, blue with the number when current, white with a light border
// and a grey number when ahead) and the step's title. Only a completed step
// takes clicks and focus; its accessible name says the step and its state.
// GUI thread.
#include <QtWidgets/QAbstractButton>

namespace corvane::ui {

enum class RailPosition { completed, current, ahead };

class WizardRailItem : public QAbstractButton {
  Q_OBJECT
 public:
  WizardRailItem(int index, QWidget* parent = nullptr);
  void setStep(const QString& title, RailPosition position);
  RailPosition position() const { return position_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int index_;
  RailPosition position_ = RailPosition::ahead;
};

}  // namespace corvane::ui
