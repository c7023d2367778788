#pragma once
// StatCard: one statistic tile. A white card whose first line is a small
// square tile with the icon in the accent colour on the accent at 10 %
// opacity, then the title in muted grey; below it the value in large bold
// type (22 px, weight 700); with a fraction, a RatioBar; last the subtitle,
// small and muted. The setters update the card in place (a page calls them
// on every change). Children: "<name>.title", ".value", ".bar", ".subtitle".
// GUI thread.
#include <QtWidgets/QFrame>

#include <optional>

class QLabel;

namespace corvane::ui {

class RatioBar;

class StatCard : public QFrame {
  Q_OBJECT
 public:
  StatCard(const QString& icon, const QColor& colour, const QString& title, const QString& value,
           const QString& subtitle, std::optional<double> fraction = std::nullopt, QWidget* parent = nullptr);
  // The card and its children take names under `name`.
  void setName(const QString& name);
  void setValue(const QString& value);
  void setSubtitle(const QString& subtitle);
  // No fraction: no bar.
  void setFraction(std::optional<double> fraction);

  QString value() const;
  QString subtitle() const;
  RatioBar* bar() const { return bar_; }

 private:
  void describe();

  QString title_;
  QLabel* titleLabel_;
  QLabel* value_;
  QLabel* subtitle_;
  RatioBar* bar_;
};

}  // namespace corvane::ui
