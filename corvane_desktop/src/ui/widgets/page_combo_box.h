#pragma once
// PageComboBox: a drop-down list on a page that scrolls. The wheel over it
// scrolls the page unless the list has focus (a click or Tab gave it): a
// person turning the wheel down a long page neither changes a choice the
// pointer happens to cross nor finds the wheel swallowed by it. With focus
// the wheel is the list's own, as any drop-down's. GUI thread.
#include <QtWidgets/QComboBox>

namespace corvane::ui {

class PageComboBox : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void wheelEvent(QWheelEvent* event) override;
};

}  // namespace corvane::ui
