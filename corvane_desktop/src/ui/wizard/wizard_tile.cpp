#include "ui/wizard/wizard_tile.h"

#include <QtGui/QMouseEvent>
#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtWidgets/QStyle>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"

namespace corvane::ui {

WizardTile::WizardTile(const QString& objectName, QWidget* parent) : QFrame(parent) {
  setObjectName(objectName);
  setProperty("wizardTile", true);
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(spacing::m, spacing::m - 2, spacing::m, spacing::m - 2);
  row_->setSpacing(spacing::m);
  column_ = new QVBoxLayout;
  column_->setSpacing(2);
  row_->addLayout(column_, 1);
  setCursor(Qt::PointingHandCursor);
  restyle();
}

void WizardTile::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  restyle();
}

void WizardTile::restyle() {
  // The look is the shared style sheet's (wizardTile, selected): a sheet of
  // the tile's own would make Qt re-style the tile and all its children at
  // every change, which long lists cannot afford.
  setProperty("selected", selected_);
  if (!testAttribute(Qt::WA_WState_Polished)) return;  // polishing reads the property
  style()->unpolish(this);
  style()->polish(this);
  // As a new sheet would: the frame takes its border's new width.
  QEvent changed(QEvent::StyleChange);
  QCoreApplication::sendEvent(this, &changed);
  QWidget::update();
}

void WizardTile::mouseReleaseEvent(QMouseEvent* event) {
  QFrame::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && tappable_ && isEnabled() && rect().contains(event->position().toPoint()))
    emit clicked();
}

void WrapLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  const int needed = heightForWidth(width());
  if (needed > 0 && needed != minimumHeight()) setMinimumHeight(needed);
}

QLabel* wizardText(const QString& text, int px, QFont::Weight weight, bool muted, bool wrap) {
  QLabel* label = wrap ? new WrapLabel(text) : new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setFont(AppTheme::font(px, weight));
  label->setWordWrap(wrap);
  if (muted) label->setProperty("muted", true);
  return label;
}

}  // namespace corvane::ui
