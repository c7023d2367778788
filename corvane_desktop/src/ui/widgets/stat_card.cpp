/*
 * Builds a statistic tile from labels and a ratio bar once, then changes those same widgets in
 * place. The constructor creates the children first and only then calls setName() and
 * setFraction(), which both dereference them. Every setter that changes something ends in
 * describe(), so the accessible texts follow what is shown.
 */
#include "ui/widgets/stat_card.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/ratio_bar.h"

namespace corvane::ui {

StatCard::StatCard(const QString& icon, const QColor& colour, const QString& title, const QString& value,
                   const QString& subtitle, std::optional<double> fraction, QWidget* parent)
    : QFrame(parent), title_(title) {
  setProperty("card", true);
  setFocusPolicy(Qt::NoFocus);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(spacing::l, spacing::l, spacing::l, spacing::l);
  column->setSpacing(spacing::s);

  auto* head = new QHBoxLayout;
  head->setSpacing(spacing::s);
  auto* tile = new QLabel;
  tile->setFixedSize(32, 32);
  tile->setAlignment(Qt::AlignCenter);
  tile->setPixmap(iconPixmap(icon, 18, colour));
  // The alpha is out of 255, so 26 gives about 10 %.
  tile->setStyleSheet(QStringLiteral("background: rgba(%1,%2,%3,26); border-radius: 8px;")
                          .arg(colour.red()).arg(colour.green()).arg(colour.blue()));
  tile->setAccessibleName(icon);
  head->addWidget(tile);
  titleLabel_ = muted(textLabel(title, 13, QFont::DemiBold));
  head->addWidget(titleLabel_, 1);
  column->addLayout(head);

  value_ = textLabel(value, 22, QFont::Bold);
  column->addWidget(value_);

  bar_ = new RatioBar;
  column->addWidget(bar_);

  subtitle_ = muted(wrappedLabel(subtitle, 12));
  column->addWidget(subtitle_);
  column->addStretch(1);

  setName(QStringLiteral("statCard"));
  setFraction(fraction);
}

// Child names derive from the card's: "dashboard.successful" gives "dashboard.successful.value".
// Lookups by an earlier name stop matching.
void StatCard::setName(const QString& name) {
  setObjectName(name);
  titleLabel_->setObjectName(name + QStringLiteral(".title"));
  value_->setObjectName(name + QStringLiteral(".value"));
  bar_->setObjectName(name + QStringLiteral(".bar"));
  subtitle_->setObjectName(name + QStringLiteral(".subtitle"));
}

void StatCard::setValue(const QString& value) {
  // An unchanged text skips both the label and the accessible update, so repeated calls cost
  // little.
  if (value_->text() == value) return;
  value_->setText(value);
  describe();
}

void StatCard::setSubtitle(const QString& subtitle) {
  if (subtitle_->text() == subtitle) return;
  subtitle_->setText(subtitle);
  describe();
}

void StatCard::setFraction(std::optional<double> fraction) {
  // Only a missing fraction hides the bar; 0.0 still shows an empty one. A hidden bar keeps its
  // last fraction.
  bar_->setVisible(fraction.has_value());
  if (fraction) bar_->setFraction(*fraction);
  describe();
}

QString StatCard::value() const { return value_->text(); }
QString StatCard::subtitle() const { return subtitle_->text(); }

void StatCard::describe() {
  setAccessibleName(title_ + QStringLiteral(": ") + value_->text());
  setAccessibleDescription(subtitle_->text());
}

}  // namespace corvane::ui
