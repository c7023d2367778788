/*
 * Draws one line of text cut to the present width. shownText() alone decides what is visible:
 * paintEvent() draws its result, and syncToolTip() compares it with the full text. That comparison
 * depends on both text and width, so setText() and resizeEvent() each repeat it.
 */
#include "ui/widgets/elided_label.h"

#include <QtGui/QPainter>

namespace corvane::ui {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QFrame(parent) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setText(text);
}

void ElidedLabel::setText(const QString& text) {
  // An empty accessible name lets the call through, so the constructor's first call does the whole
  // set-up even for an empty text.
  if (text == text_ && !accessibleName().isEmpty()) return;
  text_ = text;
  setAccessibleName(text);
  syncToolTip();
  // The size hint depends on the text, so the layout has to ask for it again.
  updateGeometry();
  update();
}

QString ElidedLabel::shownText() const {
  // Line breaks and tabs of outside text would break the one line.
  QString flat = text_;
  for (QChar& c : flat) {
    if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
      c = QLatin1Char(' ');
    }
  }
  const int width = contentsRect().width();
  return fontMetrics().elidedText(flat, Qt::ElideRight, std::max(0, width));
}

void ElidedLabel::setColor(const QColor& color) {
  color_ = color;
  update();
}

void ElidedLabel::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics fm = fontMetrics();
  const QMargins m = contentsMargins();
  return {fm.horizontalAdvance(text_) + 2 + m.left() + m.right(), fm.height() + m.top() + m.bottom()};
}

QSize ElidedLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  // Room for the ellipsis alone, which lets a layout squeeze the label far below its size hint.
  return {fontMetrics().horizontalAdvance(QStringLiteral("…")) + m.left() + m.right(),
          fontMetrics().height() + m.top() + m.bottom()};
}

void ElidedLabel::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  QPainter p(this);
  // A default QColor is invalid, so until setColor() is called the palette's colour applies.
  p.setPen(color_.isValid() ? color_ : palette().color(foregroundRole()));
  p.setFont(font());
  p.drawText(contentsRect(), static_cast<int>(alignment_) | Qt::TextSingleLine, shownText());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  syncToolTip();
}

void ElidedLabel::syncToolTip() {
  // A tooltip guesses rich text from tags; outside text goes in escaped
  // inside a paragraph, so it always shows as typed.
  if (shownText() == text_) {
    // "a<tab>b" is painted with a space and so differs from the text: it gets a tooltip even when
    // it fits.
    setToolTip(QString());
  } else {
    setToolTip(QStringLiteral("<p style=\"white-space:pre-wrap\">") + text_.toHtmlEscaped() + QStringLiteral("</p>"));
  }
}

}  // namespace corvane::ui
