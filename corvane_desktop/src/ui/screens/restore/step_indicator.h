#pragma once
// StepIndicator: the Restore page's four circles "Source", "Select Files",
// "Destination", "Restore" joined by three connectors. For a step s (0..4)
// circle i is highlighted when i <= s and shows a check mark when i < s,
// else its number; its label is highlighted and bold when i <= s; the
// connector after circle i is highlighted when i < s. Painted in one widget
// (no child per circle); its accessible name says the step ("Step 2 of 4:
// Select Files"). GUI thread.
#include <QtWidgets/QWidget>

namespace corvane::ui {

class StepIndicator : public QWidget {
  Q_OBJECT
 public:
  explicit StepIndicator(QWidget* parent = nullptr);
  void setStep(int step);
  int step() const { return step_; }
  // For tests and screen readers: circle i's text ("✓" or its number).
  QString circleText(int index) const;
  bool circleHighlighted(int index) const { return index <= step_; }
  bool connectorHighlighted(int index) const { return index < step_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int step_ = 0;
};

}  // namespace corvane::ui
