#pragma once
// Pills: a row of small rounded labels painted in one widget (each text in
// its colour on that colour at 10 % opacity, 4 px apart), for the many
// repeated tags of the report list ("Archived", "Total 12", "New 3"), where
// a widget per tag would cost a style sheet each. As wide as its pills; its
// accessible name lists them. GUI thread.
#include <QtGui/QColor>
#include <QtWidgets/QWidget>

#include <vector>

namespace corvane::ui {

struct Pill {
  QString text;
  QColor colour;
  bool operator==(const Pill&) const = default;
};

class Pills : public QWidget {
  Q_OBJECT
 public:
  explicit Pills(QWidget* parent = nullptr);
  void setPills(std::vector<Pill> pills);
  const std::vector<Pill>& pills() const { return pills_; }
  QStringList texts() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int pillWidth(const QString& text) const;
  std::vector<Pill> pills_;
};

}  // namespace corvane::ui
