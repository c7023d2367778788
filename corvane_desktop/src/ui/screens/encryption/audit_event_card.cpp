#include "ui/screens/encryption/audit_event_card.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "ui/screens/encryption/audit_log_rules.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

namespace {

// The line's measures: the time's column, the chips' height and padding,
// the chevron's square.
constexpr int kTimeWidth = 150;
constexpr int kLineHeight = 24;
constexpr int kChipPadding = spacing::s + 2;
constexpr qreal kChipRadius = 11;
constexpr int kChevron = 20;
// The border's width: the line sits inside it.
constexpr int kBorder = 1;

// The colour at 70/255 over white, opaque: the border is drawn over the
// card's white as a style sheet's would be.
QColor faintTone(const QColor& colour) {
  const auto over = [](int c) { return (c * 70 + 255 * (255 - 70)) / 255; };
  return QColor(over(colour.red()), over(colour.green()), over(colour.blue()));
}

// A monospace face: figures of equal width line the times up.
const QFont& cardMonoFont() {
  static const QFont font = [] {
    QFont f(QStringLiteral("monospace"));
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(12);
    return f;
  }();
  return font;
}

const QFont& cardChipFont() {
  static const QFont font = AppTheme::font(12, QFont::DemiBold);
  return font;
}

const QFont& cardDetailFont() {
  static const QFont font = AppTheme::font(13);
  return font;
}

int chipWidth(const QString& text) {
  const QFontMetrics fm(cardChipFont());
  return fm.boundingRect(QRect(0, 0, 2000, 2000), Qt::AlignLeft | Qt::AlignVCenter, text).width() + 2 * kChipPadding;
}

// Draws a chip at `left` on the line: the text in its colour on that colour
// at 10 % opacity. Answers the chip's right edge.
int paintChip(QPainter& p, int left, int top, int width, const QString& text, const QColor& colour) {
  const QRect box(left, top, width, kLineHeight);
  QPainterPath path;
  path.addRoundedRect(QRectF(box), kChipRadius, kChipRadius);
  p.fillPath(path, QColor(colour.red(), colour.green(), colour.blue(), 26));
  p.setPen(colour);
  p.setFont(cardChipFont());
  p.drawText(box.adjusted(kChipPadding, 0, -kChipPadding, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
             text);
  return box.right() + 1;
}

}  // namespace

QString auditListStyleSheet() {
  return QStringLiteral("QLabel#audit\\.card\\.metadata { background: %1; border: 1px solid %2; border-radius: 6px;"
                        " padding: 8px; }")
      .arg(AppTheme::surface().name(), AppTheme::border().name());
}

AuditEventCard::AuditEventCard(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("audit.card"));
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  // The line is painted; the layout holds the open card's labels beside the
  // chips and gives a closed card the line's height.
  auto* row = new QHBoxLayout(this);
  row->addStrut(kLineHeight);
  column_ = new QVBoxLayout;
  column_->setSpacing(spacing::s);
  row->addLayout(column_, 1);
}

void AuditEventCard::setEntry(const EncryptionAuditEntry& entry, bool open) {
  id_ = entry.id;
  open_ = open;
  typeColour_ = auditTypeColour(entry);
  border_ = typeColour_ == AppTheme::error()     ? AppTheme::error()
            : typeColour_ == AppTheme::warning() ? AppTheme::warning()
                                                 : AppTheme::success();
  time_ = auditLocalTime(entry.timestamp);
  type_ = auditTypeLabel(entry);
  const bool failure = auditIsFailure(entry);
  outcome_ = failure ? QStringLiteral("failure") : QStringLiteral("success");
  outcomeColour_ = failure ? AppTheme::error() : AppTheme::success();
  detail_ = entry.detail ? QString::fromStdString(*entry.detail) : QStringLiteral("—");
  typeWidth_ = chipWidth(type_);
  outcomeWidth_ = chipWidth(outcome_);
  elidedFor_ = -1;
  layout()->setContentsMargins(detailLeft(), kBorder + spacing::s, kBorder + spacing::m + kChevron + spacing::m,
                               kBorder + spacing::s);
  const QString metadata = auditMetadataText(entry);
  if (open) makeOpenLabels();
  if (detailFull_) {
    detailFull_->setText(detail_);
    detailFull_->setVisible(open);
    metadata_->setText(metadata);
    metadata_->setVisible(open && !metadata.isEmpty());
  }
  setAccessibleName(type_ + QStringLiteral(", ") + outcome_ + QStringLiteral(", ") + time_);
  setAccessibleDescription(detail_);
  syncToolTip();
  update();
}

void AuditEventCard::makeOpenLabels() {
  if (detailFull_) return;
  detailFull_ = new QLabel(this);
  detailFull_->setObjectName(QStringLiteral("audit.card.detailFull"));
  detailFull_->setTextFormat(Qt::PlainText);
  detailFull_->setWordWrap(true);
  detailFull_->setFont(cardDetailFont());
  metadata_ = new QLabel(this);
  metadata_->setObjectName(QStringLiteral("audit.card.metadata"));
  metadata_->setTextFormat(Qt::PlainText);
  metadata_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  metadata_->setFont(cardMonoFont());
  metadata_->setProperty("inset", true);
  column_->addWidget(detailFull_);
  column_->addWidget(metadata_);
}

int AuditEventCard::detailLeft() const {
  return kBorder + spacing::m + kTimeWidth + spacing::m + typeWidth_ + spacing::m + outcomeWidth_ + spacing::m;
}

QRect AuditEventCard::detailRect() const {
  const int left = detailLeft();
  const int right = width() - kBorder - spacing::m - kChevron - spacing::m;
  return QRect(left, kBorder + spacing::s, std::max(0, right - left), kLineHeight);
}

QString AuditEventCard::elidedDetail() const {
  // Cut once per width: every frame of a scroll paints the card.
  const int width = detailRect().width();
  if (width == elidedFor_) return elided_;
  // Line breaks and tabs of outside text would break the one line.
  QString flat = detail_;
  for (QChar& c : flat) {
    if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
      c = QLatin1Char(' ');
  }
  elided_ = QFontMetrics(cardDetailFont()).elidedText(flat, Qt::ElideRight, width);
  elidedFor_ = width;
  return elided_;
}

QString AuditEventCard::detailShown() const { return open_ ? detailFull_->text() : elidedDetail(); }
bool AuditEventCard::metadataShown() const { return metadata_ && !metadata_->isHidden(); }

void AuditEventCard::syncToolTip() {
  // A closed card cut short shows the whole detail as its tooltip, escaped
  // so outside text shows as typed.
  if (open_ || elidedDetail() == detail_) {
    setToolTip(QString());
  } else {
    setToolTip(QStringLiteral("<p style=\"white-space:pre-wrap\">") + detail_.toHtmlEscaped() + QStringLiteral("</p>"));
  }
}

void AuditEventCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // White, with a faint border in the tone's colour (the brand's while
  // focused): two filled shapes, as a stroked outline costs many times a
  // fill and every frame of a scroll paints a screenful of cards.
  QPainterPath outer;
  outer.addRoundedRect(QRectF(rect()), 8, 8);
  p.fillPath(outer, hasFocus() ? AppTheme::brand() : faintTone(border_));
  QPainterPath inner;
  inner.addRoundedRect(QRectF(rect()).adjusted(kBorder, kBorder, -kBorder, -kBorder), 8 - kBorder, 8 - kBorder);
  p.fillPath(inner, Qt::white);

  const int top = kBorder + spacing::s;
  p.setPen(palette().color(QPalette::WindowText));
  p.setFont(cardMonoFont());
  static const int timeHeight = QFontMetrics(cardMonoFont()).height();
  p.drawText(QRect(kBorder + spacing::m, top, kTimeWidth, timeHeight),
             Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, time_);
  int left = kBorder + spacing::m + kTimeWidth + spacing::m;
  left = paintChip(p, left, top, typeWidth_, type_, typeColour_) + spacing::m;
  paintChip(p, left, top, outcomeWidth_, outcome_, outcomeColour_);
  if (!open_) {
    p.setPen(palette().color(QPalette::WindowText));
    p.setFont(cardDetailFont());
    p.drawText(detailRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, elidedDetail());
  }
  p.drawPixmap(width() - kBorder - spacing::m - kChevron, top,
               iconPixmap(open_ ? QStringLiteral("expand_less") : QStringLiteral("expand_more"), kChevron,
                          AppTheme::muted()));
}

void AuditEventCard::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  syncToolTip();
}

void AuditEventCard::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit toggled(id_);
  QFrame::mouseReleaseEvent(event);
}

void AuditEventCard::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    emit toggled(id_);
    event->accept();
    return;
  }
  QFrame::keyPressEvent(event);
}

}  // namespace corvane::ui
