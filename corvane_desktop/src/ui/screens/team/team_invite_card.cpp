/*
 * Builds the invitation form and paints its role cards. The constructor lays out the two text
 * fields, the cards and the buttons once, then preselects a role; the owner of the form reads the
 * input through the accessors in the header. Which role is chosen is stored nowhere but in the
 * checked state of the cards: chooseRole() writes it and chosenRole() reads it back. The exclusive
 * button group keeps at most one card checked, and each card redraws itself from its own checked
 * and focus state.
 */
#include "ui/screens/team/team_invite_card.h"

#include <QtGui/QPainter>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

namespace {

// The box comes back without a parent and the field becomes its child through the layout, so the
// caller has to put the box into a layout of its own for both to be owned. The caption text
// doubles as the field's accessible name.
QWidget* labelledField(const QString& label, const QString& icon, QLineEdit* field) {
  auto* box = new QWidget;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing::xs);
  auto* caption = textLabel(label, 13, QFont::DemiBold);
  caption->setBuddy(field);
  layout->addWidget(caption);
  field->addAction(QIcon(iconPixmap(icon, 18, AppTheme::muted())), QLineEdit::LeadingPosition);
  field->setAccessibleName(label);
  field->setMinimumHeight(38);
  layout->addWidget(field);
  return box;
}

}  // namespace

TeamRoleOption::TeamRoleOption(const QString& role, const QString& title, const QString& line, QWidget* parent)
    : QAbstractButton(parent), role_(role), line_(line) {
  setText(title);
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(title);
  setAccessibleDescription(line);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Must add up the same fonts, padding and gap that paintEvent() uses, because the Fixed vertical
// policy makes this height final: a change in one place alone clips or misplaces the second line.
// The width follows the longer text; a 40 px title over a 150 px line asks for 150 plus the
// padding on both sides.
QSize TeamRoleOption::sizeHint() const {
  const QFontMetrics title(AppTheme::font(14, QFont::DemiBold));
  const QFontMetrics body(AppTheme::font(12));
  const int width = std::max(title.horizontalAdvance(text()), body.horizontalAdvance(line_)) + 2 * spacing::m;
  return {width, title.height() + body.height() + 2 * spacing::m + spacing::xs};
}

void TeamRoleOption::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A pen is centred on its path, so the 2 px edge of a checked card reaches 1 px outwards. The 1
  // px inset keeps it whole: on a 200 px wide card the path runs from 1 to 199 and the stroke
  // covers 0 to 200.
  const QRectF frame = QRectF(rect()).adjusted(1, 1, -1, -1);
  QColor fill = Qt::white;
  QColor edge = AppTheme::border();
  qreal width = 1;
  if (isChecked()) {
    fill = AppTheme::brand();
    // 18 of 255 is about 7 % opacity, a tint light enough to keep the text readable.
    fill.setAlpha(18);
    edge = AppTheme::brand();
    width = 2;
  }
  if (hasFocus() && !isChecked()) edge = AppTheme::brand().lighter(160);
  p.setPen(QPen(edge, width));
  p.setBrush(fill);
  p.drawRoundedRect(frame, 8, 8);
  const QRect inner = rect().adjusted(spacing::m, spacing::m, -spacing::m, -spacing::m);
  const QFont titleFont = AppTheme::font(14, QFont::DemiBold);
  const QFontMetrics titleMetrics(titleFont);
  p.setFont(titleFont);
  p.setPen(isChecked() ? AppTheme::brand() : AppTheme::ink());
  // Cards share the row's width equally and can end up narrower than sizeHint() asks, so both
  // texts are shortened with an ellipsis instead of being cut off.
  p.drawText(inner, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
             titleMetrics.elidedText(text(), Qt::ElideRight, inner.width()));
  const QFont bodyFont = AppTheme::font(12);
  p.setFont(bodyFont);
  p.setPen(AppTheme::muted());
  p.drawText(inner.adjusted(0, titleMetrics.height() + spacing::xs, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
             QFontMetrics(bodyFont).elidedText(line_, Qt::ElideRight, inner.width()));
}

TeamInviteCard::TeamInviteCard(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("team.invite"));
  setAccessibleName(QStringLiteral("Invite a New User"));
  setProperty("card", true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(spacing::xl, spacing::l + 4, spacing::xl, spacing::l + 4);
  layout->setSpacing(spacing::m);

  auto* title = textLabel(QStringLiteral("Invite a New User"), 16, QFont::Bold);
  layout->addWidget(title);

  auto* fields = new QHBoxLayout;
  fields->setSpacing(spacing::l);
  email_ = new QLineEdit;
  email_->setObjectName(QStringLiteral("team.invite.email"));
  name_ = new QLineEdit;
  name_->setObjectName(QStringLiteral("team.invite.name"));
  fields->addWidget(labelledField(QStringLiteral("Email Address"), QStringLiteral("email"), email_), 1);
  fields->addWidget(labelledField(QStringLiteral("Name (optional)"), QStringLiteral("person"), name_), 1);
  layout->addLayout(fields);

  auto* roleCaption = textLabel(QStringLiteral("Role"), 13, QFont::DemiBold);
  layout->addWidget(roleCaption);
  auto* cards = new QHBoxLayout;
  cards->setSpacing(spacing::m);
  // The group is a child of the card but does not own the buttons; those belong to the card
  // through its layouts. Being exclusive, it also stops a click on the checked card from
  // unchecking it.
  roles_ = new QButtonGroup(this);
  roles_->setExclusive(true);
  const std::tuple<const char*, const char*, const char*> options[] = {
      {"admin", "Admin", "Full operational access"},
      {"operator", "Operator", "Run backups, manage schedules"},
      {"viewer", "Viewer", "Read-only access"}};
  // The first string is the key that chosenRole() returns and permissionsForRole() compares, the
  // second is only shown. The key also ends the object name, as in "team.invite.role.admin".
  for (const auto& [role, title, line] : options) {
    auto* option = new TeamRoleOption(QString::fromLatin1(role), QString::fromLatin1(title), QString::fromLatin1(line));
    option->setObjectName(QStringLiteral("team.invite.role.") + QString::fromLatin1(role));
    roles_->addButton(option);
    cards->addWidget(option, 1);
  }
  layout->addLayout(cards);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(spacing::s);
  buttons->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("Cancel"));
  cancel_->setObjectName(QStringLiteral("team.invite.cancel"));
  cancel_->setAccessibleName(QStringLiteral("Cancel"));
  send_ = new QPushButton(QStringLiteral("Send Invitation"));
  send_->setObjectName(QStringLiteral("team.invite.send"));
  send_->setAccessibleName(QStringLiteral("Send Invitation"));
  send_->setProperty("filled", true);
  send_->setIcon(QIcon(iconPixmap(QStringLiteral("send"), 18, Qt::white)));
  buttons->addWidget(cancel_);
  buttons->addWidget(send_);
  layout->addLayout(buttons);

  // Has to follow the loop above, since chooseRole() searches the cards already in the group.
  chooseRole(QStringLiteral("viewer"));
}

// Falls back to the role with the fewest permissions when no card is checked.
QString TeamInviteCard::chosenRole() const {
  auto* option = qobject_cast<TeamRoleOption*>(roles_->checkedButton());
  return option ? option->role() : QStringLiteral("viewer");
}

// Checking the match makes the group uncheck the previous card. A role without a card, such as
// "owner", matches nothing and leaves the choice as it was. The static_cast holds because only
// TeamRoleOption cards are added to the group.
void TeamInviteCard::chooseRole(const QString& role) {
  for (QAbstractButton* button : roles_->buttons()) {
    auto* option = static_cast<TeamRoleOption*>(button);
    if (option->role() == role) option->setChecked(true);
  }
}

void TeamInviteCard::reset() {
  email_->clear();
  name_->clear();
  chooseRole(QStringLiteral("viewer"));
}

}  // namespace corvane::ui
