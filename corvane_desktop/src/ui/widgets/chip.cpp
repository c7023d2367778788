#include "ui/widgets/chip.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

namespace {
constexpr qreal kRadius = 11;  // stays within half the fixed height
}  // namespace

Chip::Chip(const QString& text, const QColor& colour, const QString& icon, QWidget* parent)
    : QFrame(parent), colour_(colour), icon_(icon) {
  setObjectName(QStringLiteral("chip"));
  setProperty("chipBox", true);  // marks a chip whatever its callers name it
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFixedHeight(24);  // the radius of the drawn background must stay within half the height
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(spacing::s + 2, 0, spacing::s + 2, 0);
  row->setSpacing(spacing::xs);
  if (!icon.isEmpty()) {  // lists of plain chips save a widget each
    icon_label_ = new QLabel(this);
    icon_label_->setFixedSize(14, 14);
    row->addWidget(icon_label_);
  }
  text_ = new QLabel(text, this);
  // Both labels lie on the chip's tint (a disabled icon is greyed against it).
  for (QLabel* label : {icon_label_, text_}) {
    if (!label) continue;
    QPalette palette = label->palette();
    for (QPalette::ColorRole role : {QPalette::Window, QPalette::Base, QPalette::Button})
      palette.setColor(role, Qt::transparent);
    label->setPalette(palette);
  }
  text_->setTextFormat(Qt::PlainText);
  text_->setFont(AppTheme::font(12, QFont::DemiBold));
  row->addWidget(text_);
  setAccessibleName(text);
  restyle();
}

void Chip::setText(const QString& text) {
  if (text_->text() == text) return;
  text_->setText(text);
  setAccessibleName(text);
}

void Chip::setColour(const QColor& colour) {
  if (colour == colour_) return;
  colour_ = colour;
  restyle();
}

QString Chip::text() const { return text_->text(); }

void Chip::restyle() {
  if (!icon_.isEmpty()) icon_label_->setPixmap(iconPixmap(icon_, 14, colour_));
  // Drawn, not styled: a style sheet of the chip's own would make Qt re-style
  // it and its labels at every colour change and every move to a new parent,
  // which lists of hundreds of chips cannot afford.
  QPalette palette = text_->palette();
  palette.setColor(QPalette::WindowText, colour_);
  text_->setPalette(palette);
  update();
}

void Chip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), kRadius, kRadius);
  p.fillPath(path, QColor(colour_.red(), colour_.green(), colour_.blue(), 26));
}

}  // namespace corvane::ui
