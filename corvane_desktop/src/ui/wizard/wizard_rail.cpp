/*
 * Draws one step of the wizard rail and decides whether it can be clicked. setStep stores title
 * and position, derives enabled state, focus and cursor from them and asks for a repaint;
 * paintEvent then works from that stored state alone.
 */
#include "ui/wizard/wizard_rail.h"

#include <QtGui/QPainter>

#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

WizardRailItem::WizardRailItem(int index, QWidget* parent) : QAbstractButton(parent), index_(index) {
  setCursor(Qt::PointingHandCursor);
}

void WizardRailItem::setStep(const QString& title, RailPosition position) {
  // The enabled state is compared too because a new item is enabled although its position starts
  // as ahead. Without that test, a first call with an empty title and ahead would return here and
  // leave the item clickable.
  if (text() == title && position_ == position && isEnabled() == (position == RailPosition::completed)) return;
  setText(title);
  position_ = position;
  const bool tappable = position == RailPosition::completed;
  setEnabled(tappable);
  setFocusPolicy(tappable ? Qt::StrongFocus : Qt::NoFocus);
  setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
  const char* state = position == RailPosition::completed ? "completed"
                      : position == RailPosition::current ? "current"
                                                          : "not reached";
  // The number goes in first (index 2 gives "Step 3"), then title and state in one pass, so place
  // markers inside a title are not replaced.
  setAccessibleName(QStringLiteral("Step %1: %2 (%3)").arg(index_ + 1).arg(title, QLatin1String(state)));
  updateGeometry();
  update();
}

QSize WizardRailItem::sizeHint() const { return {200 - 2 * spacing::m, 36}; }

void WizardRailItem::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF circle(spacing::s, (height() - 22) / 2.0, 22, 22);
  if (hasFocus()) {
    p.setPen(QPen(AppTheme::brand(), 1));
    // The half-pixel inset keeps the 1-px outline inside the widget instead of cutting it at the
    // edge.
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  }
  QColor numberColour = Qt::white;
  switch (position_) {
    case RailPosition::completed:
      p.setPen(Qt::NoPen);
      p.setBrush(AppTheme::success());
      p.drawEllipse(circle);
      p.drawPixmap(circle.adjusted(3, 3, -3, -3).toRect(), iconPixmap(QStringLiteral("check"), 16, Qt::white));
      break;
    case RailPosition::current:
      p.setPen(Qt::NoPen);
      p.setBrush(AppTheme::brand());
      p.drawEllipse(circle);
      break;
    case RailPosition::ahead:
      p.setPen(QPen(AppTheme::border(), 1.5));
      p.setBrush(Qt::white);
      // A pen is centred on its path, so insetting by half of its 1.5 px keeps the outer edge at
      // 22 px, level with the filled circles.
      p.drawEllipse(circle.adjusted(0.75, 0.75, -0.75, -0.75));
      numberColour = AppTheme::muted();
      break;
  }
  if (position_ != RailPosition::completed) {
    p.setPen(numberColour);
    p.setFont(AppTheme::font(11, QFont::DemiBold));
    p.drawText(circle, Qt::AlignCenter, QString::number(index_ + 1));
  }
  const bool current = position_ == RailPosition::current;
  p.setFont(AppTheme::font(12, current ? QFont::DemiBold : QFont::Normal));
  p.setPen(current ? AppTheme::ink() : AppTheme::muted());
  const QRectF textRect(circle.right() + spacing::s + 2, 0, width() - circle.right() - spacing::m, height());
  p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, text());
}

}  // namespace corvane::ui
