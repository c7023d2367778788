/*
 * Builds each card's widgets once in its constructor and afterwards only refills them, so an
 * update creates and deletes no widgets. Data comes in through display() or setText(): a set is
 * turned into text by the rule functions called there, while a job arrives as ready texts and
 * tones that toneColor() maps to theme colours. The labels are created without a parent, and the
 * layouts installed on the frame hand them to it. The frame therefore owns them, and the raw
 * member pointers stay valid as long as the card does.
 */
#include "ui/screens/device_detail/device_detail_cards.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/chip.h"

namespace corvane::ui {

namespace {

// The "card" entry is a dynamic property, which a style sheet can select on. The fixed vertical
// policy holds the frame at its hinted height, so spare page height does not stretch it.
void styleAsCard(QFrame* frame, const QString& name) {
  frame->setObjectName(name);
  frame->setProperty("card", true);
  frame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// Zero minimum width lets a layout squeeze the label below its text's natural width. The default
// QColor is invalid, which here means that the label keeps its own colour.
ElidedLabel* elided(int px, QFont::Weight weight, const QColor& color = {}) {
  auto* label = new ElidedLabel;
  label->setFont(AppTheme::font(px, weight));
  if (color.isValid()) label->setColor(color);
  label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  label->setMinimumWidth(0);
  return label;
}

}  // namespace

// No default label, so a compiler with switch warnings on can point out a newly added tone;
// neutral leaves the switch and gets the muted colour.
QColor toneColor(DeviceTone tone) {
  switch (tone) {
    case DeviceTone::success: return AppTheme::success();
    case DeviceTone::failure: return AppTheme::error();
    case DeviceTone::running: return AppTheme::brand();
    case DeviceTone::warning: return AppTheme::warning();
    case DeviceTone::neutral: break;
  }
  return AppTheme::muted();
}

DeviceSetCard::DeviceSetCard(QWidget* parent) : QFrame(parent) {
  styleAsCard(this, QStringLiteral("device.set"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(spacing::l, spacing::m, spacing::l, spacing::m);
  layout->setSpacing(spacing::m);
  layout->addWidget(ui::iconLabel(QStringLiteral("folder"), 22, AppTheme::brand()));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  name_ = elided(14, QFont::DemiBold);
  name_->setObjectName(QStringLiteral("device.set.name"));
  summary_ = elided(12, QFont::Normal, AppTheme::muted());
  summary_->setObjectName(QStringLiteral("device.set.summary"));
  texts->addWidget(name_);
  texts->addWidget(summary_);
  // Stretch 1 hands the spare width to the text column, since the icon and the last-run label are
  // added without a stretch.
  layout->addLayout(texts, 1);
  lastRun_ = named(textLabel(QString(), 13, QFont::DemiBold), QStringLiteral("device.set.lastRun"));
  // The cap keeps a long status from taking the width that the name and summary need.
  lastRun_->setMaximumWidth(200);
  layout->addWidget(lastRun_);
}

void DeviceSetCard::display(const BackupSet& set) {
  name_->setText(QString::fromStdString(set.name()));
  summary_->setText(setSummaryLine(set));
  lastRun_->setText(setLastRunText(set));
  setAccessibleName(name_->text());
}

DeviceJobCard::DeviceJobCard(QWidget* parent) : QFrame(parent) {
  styleAsCard(this, QStringLiteral("device.job"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(spacing::l, spacing::m, spacing::l, spacing::m);
  layout->setSpacing(spacing::m);
  icon_ = new QLabel;
  icon_->setObjectName(QStringLiteral("device.job.icon"));
  icon_->setFixedSize(18, 24);  // as tall as the title row, so the icon sits on its middle
  icon_->setAlignment(Qt::AlignCenter);
  layout->addWidget(icon_, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(spacing::xs);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(spacing::s);
  title_ = elided(14, QFont::DemiBold);
  title_->setObjectName(QStringLiteral("device.job.title"));
  // Replaces the Expanding policy set by elided(): the title now asks for its text width only, so
  // the pills follow directly behind it and the stretch at the end of the row takes the rest.
  title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  type_ = new Chip(QString(), AppTheme::muted());
  type_->setObjectName(QStringLiteral("device.job.type"));
  status_ = new Chip(QString(), AppTheme::muted());
  status_->setObjectName(QStringLiteral("device.job.status"));
  titleRow->addWidget(title_, 0);
  titleRow->addWidget(type_);
  titleRow->addWidget(status_);
  titleRow->addStretch(1);
  texts->addLayout(titleRow);
  started_ = elided(12, QFont::Normal, AppTheme::muted());
  started_->setObjectName(QStringLiteral("device.job.started"));
  texts->addWidget(started_);
  layout->addLayout(texts, 1);
  size_ = named(textLabel(QString(), 13, QFont::DemiBold), QStringLiteral("device.job.size"));
  layout->addWidget(size_);
}

void DeviceJobCard::display(const JobCardTexts& texts) {
  const QColor iconColor = toneColor(texts.iconTone);
  // The pixmap is drawn again only when the icon or its colour changed. On the first call
  // iconColor_ is still an invalid QColor, which differs from a theme colour, so the icon gets
  // drawn.
  if (texts.statusIcon != iconName_ || iconColor != iconColor_) {
    iconName_ = texts.statusIcon;
    iconColor_ = iconColor;
    icon_->setPixmap(iconPixmap(iconName_, 18, iconColor));
  }
  // A pixmap says nothing to a screen reader, so the icon carries the status word as its name.
  icon_->setAccessibleName(texts.statusPill.value_or(QStringLiteral("unknown status")));
  title_->setText(texts.title);
  // An absent pill is hidden, not emptied: the chip keeps the previous job's text, so its
  // visibility must be checked before its text means anything.
  type_->setVisible(texts.typePill.has_value());
  if (texts.typePill) type_->setText(*texts.typePill);
  status_->setVisible(texts.statusPill.has_value());
  if (texts.statusPill) {
    status_->setText(*texts.statusPill);
    status_->setColour(toneColor(texts.statusTone));
  }
  started_->setText(texts.started);
  size_->setVisible(texts.size.has_value());
  size_->setText(texts.size.value_or(QString()));
  setAccessibleName(texts.title);
}

DeviceErrorRow::DeviceErrorRow(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("device.jobs.error"));
  const QColor red = AppTheme::error();
  // A bare dot in a selector would start a class name, so the dots of the object name are escaped.
  // The id also limits the rule to this frame; QLabel derives from QFrame, and a plain QFrame rule
  // would put a border around the child labels too.
  setStyleSheet(QStringLiteral("QFrame#device\\.jobs\\.error { background: rgba(%1, %2, %3, 14);"
                               " border: 1px solid %4; border-radius: 8px; }")
                    .arg(red.red())
                    .arg(red.green())
                    .arg(red.blue())
                    .arg(red.name()));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(spacing::m, spacing::s + 2, spacing::m, spacing::s + 2);
  layout->setSpacing(spacing::s);
  layout->addWidget(ui::iconLabel(QStringLiteral("error_outline"), 18, red), 0, Qt::AlignTop);
  text_ = new QLabel;
  text_->setObjectName(QStringLiteral("device.jobs.error.text"));
  // QLabel's default format guesses whether a text is rich text; an error message holding markup
  // must appear literally.
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  text_->setStyleSheet(QStringLiteral("color: %1;").arg(red.darker(115).name()));
  layout->addWidget(text_, 1);
}

void DeviceErrorRow::setText(const QString& text) {
  text_->setText(text);
  setAccessibleName(text);
}

QString DeviceErrorRow::text() const { return text_->text(); }

}  // namespace corvane::ui
