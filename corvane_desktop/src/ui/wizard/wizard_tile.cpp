#include "ui/wizard/wizard_tile.h"

#include <QtGui/QMouseEvent>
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
  const QString name = objectName().replace(QLatin1Char('.'), QLatin1String("\\."));
  if (selected_)
    setStyleSheet(QStringLiteral("QFrame#%1 { background: rgba(6,96,193,18); border: 1.5px solid %2; border-radius: 10px; }"
                                 " QFrame#%1 QLabel { background: transparent; }")
                      .arg(name, AppTheme::brand().name()));
  else
    setStyleSheet(QStringLiteral("QFrame#%1 { background: white; border: 1px solid %2; border-radius: 10px; }"
                                 " QFrame#%1 QLabel { background: transparent; }")
                      .arg(name, AppTheme::border().name()));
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
