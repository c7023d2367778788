#include "ui/widgets/page_combo_box.h"

#include <QtGui/QWheelEvent>

namespace corvane::ui {

void PageComboBox::wheelEvent(QWheelEvent* event) {
  if (!hasFocus()) {
    // Left to the parents: the page's scroll area takes it.
    event->ignore();
    return;
  }
  QComboBox::wheelEvent(event);
}

}  // namespace corvane::ui
