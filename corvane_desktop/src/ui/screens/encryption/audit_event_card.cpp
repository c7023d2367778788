#include "ui/screens/encryption/audit_event_card.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

#include "ui/screens/encryption/audit_log_rules.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/elided_label.h"

namespace corvane::ui {

namespace {

QString faint(const QColor& colour) {
  return QStringLiteral("rgba(%1,%2,%3,70)").arg(colour.red()).arg(colour.green()).arg(colour.blue());
}

}  // namespace

QString auditListStyleSheet() {
  return QStringLiteral("QFrame#audit\\.card { background: white; border: 1px solid %1; border-radius: 8px; }"
                        " QFrame#audit\\.card[tone=\"warning\"] { border-color: %2; }"
                        " QFrame#audit\\.card[tone=\"error\"] { border-color: %3; }"
                        " QFrame#audit\\.card:focus { border-color: %4; }"
                        " QLabel#audit\\.card\\.metadata { background: %5; border: 1px solid %6; border-radius: 6px;"
                        " padding: 8px; }")
      .arg(faint(AppTheme::success()), faint(AppTheme::warning()), faint(AppTheme::error()), AppTheme::brand().name(),
           AppTheme::surface().name(), AppTheme::border().name());
}

AuditEventCard::AuditEventCard(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("audit.card"));
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(spacing::m, spacing::s, spacing::m, spacing::s);
  outer->setSpacing(spacing::s);
  auto* row = new QHBoxLayout;
  row->setSpacing(spacing::m);
  time_ = new QLabel;
  time_->setObjectName(QStringLiteral("audit.card.time"));
  // A monospace face: figures of equal width line the times up.
  QFont figures(QStringLiteral("monospace"));
  figures.setStyleHint(QFont::Monospace);
  figures.setPixelSize(12);
  time_->setFont(figures);
  time_->setFixedWidth(150);
  row->addWidget(time_, 0, Qt::AlignTop);
  type_ = new Chip(QString(), AppTheme::success());
  type_->setObjectName(QStringLiteral("audit.card.type"));
  row->addWidget(type_, 0, Qt::AlignTop);
  outcome_ = new Chip(QString(), AppTheme::success());
  outcome_->setObjectName(QStringLiteral("audit.card.outcome"));
  row->addWidget(outcome_, 0, Qt::AlignTop);
  auto* detailColumn = new QVBoxLayout;
  detailColumn->setSpacing(spacing::s);
  detailLine_ = new ElidedLabel;
  detailLine_->setObjectName(QStringLiteral("audit.card.detail"));
  detailLine_->setFont(AppTheme::font(13));
  detailFull_ = new QLabel;
  detailFull_->setObjectName(QStringLiteral("audit.card.detailFull"));
  detailFull_->setTextFormat(Qt::PlainText);
  detailFull_->setWordWrap(true);
  detailFull_->setFont(AppTheme::font(13));
  detailFull_->hide();
  metadata_ = new QLabel;
  metadata_->setObjectName(QStringLiteral("audit.card.metadata"));
  metadata_->setTextFormat(Qt::PlainText);
  metadata_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QFont mono(QStringLiteral("monospace"));
  mono.setStyleHint(QFont::Monospace);
  mono.setPixelSize(12);
  metadata_->setFont(mono);
  metadata_->setProperty("inset", true);
  metadata_->hide();
  detailColumn->addWidget(detailLine_);
  detailColumn->addWidget(detailFull_);
  detailColumn->addWidget(metadata_);
  row->addLayout(detailColumn, 1);
  chevron_ = new QLabel;
  chevron_->setFixedSize(20, 20);
  row->addWidget(chevron_, 0, Qt::AlignTop);
  outer->addLayout(row);
}

void AuditEventCard::setEntry(const EncryptionAuditEntry& entry, bool open) {
  id_ = entry.id;
  open_ = open;
  const QColor colour = auditTypeColour(entry);
  // A style sheet per card would be parsed and polished per card (half the
  // cost of building a batch); the tone property picks the list's rule.
  const QString tone = colour == AppTheme::error()     ? QStringLiteral("error")
                       : colour == AppTheme::warning() ? QStringLiteral("warning")
                                                       : QStringLiteral("success");
  if (property("tone").toString() != tone) {
    setProperty("tone", tone);
    style()->unpolish(this);
    style()->polish(this);
  }
  time_->setText(auditLocalTime(entry.timestamp));
  type_->setText(auditTypeLabel(entry));
  type_->setColour(colour);
  const bool failure = auditIsFailure(entry);
  outcome_->setText(failure ? QStringLiteral("failure") : QStringLiteral("success"));
  outcome_->setColour(failure ? AppTheme::error() : AppTheme::success());
  const QString detail = entry.detail ? QString::fromStdString(*entry.detail) : QStringLiteral("—");
  detailLine_->setText(detail);
  detailFull_->setText(detail);
  detailLine_->setVisible(!open);
  detailFull_->setVisible(open);
  const QString metadata = auditMetadataText(entry);
  metadata_->setText(metadata);
  metadata_->setVisible(open && !metadata.isEmpty());
  chevron_->setPixmap(iconPixmap(open ? QStringLiteral("expand_less") : QStringLiteral("expand_more"), 20,
                                 AppTheme::muted()));
  setAccessibleName(auditTypeLabel(entry) + QStringLiteral(", ") + outcome_->text() + QStringLiteral(", ") +
                    time_->text());
  setAccessibleDescription(detail);
}

QString AuditEventCard::detailShown() const { return open_ ? detailFull_->text() : detailLine_->shownText(); }
bool AuditEventCard::metadataShown() const { return !metadata_->isHidden(); }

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
