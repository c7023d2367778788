#pragma once
// NavRail: the main window's left column: the logo, a divider, the eight
// navigation buttons ("nav.<identifier>", labels always shown, aligned to
// the top, tab order top to bottom) and the status dot. GUI thread.
#include <QtWidgets/QFrame>

#include <vector>

#include "ui/app/nav_items.h"

class QButtonGroup;
class QLabel;
class QToolButton;

namespace corvane::ui {

class StatusDot;

class NavRail : public QFrame {
  Q_OBJECT
 public:
  NavRail(const std::vector<NavItem>& items, QWidget* parent = nullptr);
  void setSelected(int index);
  StatusDot& dot() { return *dot_; }
  QLabel& logo() { return *logo_; }
  void setLogoCaptionVisible(bool visible);

 signals:
  void selected(int index);

 private:
  void paintButtons();

  std::vector<NavItem> items_;
  std::vector<QToolButton*> buttons_;
  QButtonGroup* group_;
  QLabel* logo_;
  QLabel* caption_;
  StatusDot* dot_;
};

}  // namespace corvane::ui
