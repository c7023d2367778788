#pragma once
// Spinner: the small turning ring beside a line of text ("Testing
// connectivity…", "Calculating total size...", phase lines), 16 px by
// default, in a state's colour. A ProgressRing: it turns by a bridge timer
// only while shown. GUI thread.
#include "ui/widgets/progress_ring.h"

namespace corvane::ui {

class Spinner : public ProgressRing {
  Q_OBJECT
 public:
  explicit Spinner(AppStateBridge& bridge, const QColor& colour = {}, int diameter = 16, QWidget* parent = nullptr);
};

}  // namespace corvane::ui
