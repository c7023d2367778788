#pragma once
// StatusDot: a small filled circle in a status colour, with a tooltip that
// says what the colour means. GUI thread.
#include <QtWidgets/QWidget>

namespace corvane::ui {

class StatusDot : public QWidget {
  Q_OBJECT
 public:
  explicit StatusDot(int diameter = 10, QWidget* parent = nullptr);
  void setStatus(const QColor& colour, const QString& tooltip);
  QColor colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int diameter_;
  QColor colour_;
};

}  // namespace corvane::ui
