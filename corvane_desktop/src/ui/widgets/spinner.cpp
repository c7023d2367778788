/*
 * Sets up a ProgressRing named "spinner"; an invalid colour, the default, leaves the ring's own.
 */
#include "ui/widgets/spinner.h"

namespace corvane::ui {

Spinner::Spinner(AppStateBridge& bridge, const QColor& colour, int diameter, QWidget* parent)
    : ProgressRing(bridge, diameter, parent) {
  setObjectName(QStringLiteral("spinner"));
  if (colour.isValid()) setColour(colour);
}

}  // namespace corvane::ui
