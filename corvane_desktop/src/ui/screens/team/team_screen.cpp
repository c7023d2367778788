/*
 * Builds the Team page and keeps its widgets in step with a roster held in memory. Clicks on the
 * toggle, the invitation card and the table's row menus reach small handlers that change the
 * roster or the form's open flag and then call redraw(), which carries that state into the
 * widgets. The roster and the flag hold the truth, so a handler that skipped redraw() would leave
 * the page showing an old state.
 */
#include "ui/screens/team/team_screen.h"

#include <QtCore/QDateTime>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/screens/team/team_invite_card.h"
#include "ui/screens/team/team_member_table.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/chip.h"

namespace corvane::ui {

namespace {

// The box is made without a parent; adding it to the page's column gives it one, and with it an
// owner.
QWidget* previewNotice() {
  auto* box = new QFrame;
  box->setObjectName(QStringLiteral("team.previewNotice"));
  const QColor amber = AppTheme::warning();
  // The object name contains a dot, which a style sheet selector would read as the start of a
  // class name, so it is escaped; the C++ literal needs two backslashes to yield one. Each arg()
  // call fills its number in both colours, while the alphas 22 and 110 are fixed.
  box->setStyleSheet(QStringLiteral("QFrame#team\\.previewNotice { background: rgba(%1, %2, %3, 22);"
                                    " border: 1px solid rgba(%1, %2, %3, 110); border-radius: 8px; }")
                         .arg(amber.red())
                         .arg(amber.green())
                         .arg(amber.blue()));
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(spacing::m, spacing::s + 2, spacing::m, spacing::s + 2);
  layout->setSpacing(spacing::s);
  layout->addWidget(iconLabel(QStringLiteral("info"), 18, amber.darker(130)), 0, Qt::AlignTop);
  auto* text = new QLabel(QStringLiteral(
      "Team management is a preview: nothing here is saved or sent, and no invitation e-mail goes out."));
  text->setObjectName(QStringLiteral("team.previewNotice.text"));
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setFont(AppTheme::font(13));
  box->setAccessibleName(text->text());
  layout->addWidget(text, 1);
  return box;
}

QWidget* legend() {
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("team.legend"));
  row->setAccessibleName(QStringLiteral("Roles"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, spacing::xs, 0, spacing::xs);
  layout->setSpacing(spacing::s);
  const std::pair<const char*, const char*> badges[] = {
      {"Owner", "owner"}, {"Admin", "admin"}, {"Operator", "operator"}, {"Viewer", "viewer"}};
  for (const auto& [text, role] : badges) {
    // The role key, not the caption, picks the colour and ends the object name: "Admin" is shown,
    // "admin" gives "team.legend.admin".
    auto* pill = new Chip(QString::fromLatin1(text), teamRoleColor(QString::fromLatin1(role)));
    pill->setObjectName(QStringLiteral("team.legend.") + QString::fromLatin1(role));
    layout->addWidget(pill);
  }
  layout->addStretch(1);
  return row;
}

}  // namespace

TeamScreen::TeamScreen(PageContext& context, QWidget* parent)
    : Page(context, QStringLiteral("screen.team"), parent),
      nowMs_([] { return QDateTime::currentMSecsSinceEpoch(); }) {
  setAccessibleName(QStringLiteral("Team"));
  auto* layout = addScrollingColumn(QStringLiteral("team"), spacing::page, spacing::m).column;

  auto* titleRow = new QHBoxLayout;
  auto* title = named(textLabel(QStringLiteral("Team Members"), 24, QFont::Bold), QStringLiteral("screen.team.title"));
  titleRow->addWidget(title, 1);
  // The button starts without text because redraw() sets its caption, icon and accessible name for
  // both states.
  toggle_ = named(pushButton(QString(), QStringLiteral("filled")), QStringLiteral("team.inviteToggle"));
  connect(toggle_, &QPushButton::clicked, this, [this] { toggleForm(); });
  titleRow->addWidget(toggle_);
  layout->addLayout(titleRow);

  auto* line = new QLabel(QStringLiteral("Manage who can access your backup account and what they can do."));
  line->setTextFormat(Qt::PlainText);
  line->setWordWrap(true);
  line->setProperty("muted", true);
  layout->addWidget(line);
  layout->addWidget(previewNotice());
  layout->addWidget(legend());

  card_ = new TeamInviteCard;
  // Only the flag changes here. The card is hidden, not reset, so its text and role are there when
  // the form opens again.
  connect(card_->cancelButton(), &QPushButton::clicked, this, [this] {
    formOpen_ = false;
    redraw();
  });
  connect(card_->sendButton(), &QPushButton::clicked, this, [this] { inviteUser(); });
  layout->addWidget(card_);

  table_ = new TeamMemberTable;
  connect(table_, &TeamMemberTable::roleChosen, this, [this](const QString& id, const QString& role) {
    changeRole(id, role);
  });
  connect(table_, &TeamMemberTable::removeChosen, this, [this](const QString& id) { removeUser(id); });
  layout->addWidget(table_);
  // This first call must stay last: redraw() uses toggle_, card_ and table_, which have no value
  // until the lines above create them.
  redraw();
}

void TeamScreen::toggleForm() {
  formOpen_ = !formOpen_;
  redraw();
  // The focus moves after redraw() because the card is hidden until then, and a hidden field
  // cannot take the keyboard at once.
  if (formOpen_) card_->emailField()->setFocus(Qt::OtherFocusReason);
}

void TeamScreen::inviteUser() {
  // A false result means the e-mail was empty. Returning here leaves the form open with its name
  // and role, so the user can go on typing. The clock is read before invite() decides, so a
  // refused attempt uses up a reading too.
  if (!roster_.invite(card_->emailField()->text(), card_->nameField()->text(), card_->chosenRole(), nowMs_())) return;
  card_->reset();
  formOpen_ = false;
  redraw();
}

void TeamScreen::changeRole(const QString& id, const QString& role) {
  roster_.changeRole(id, role);
  redraw();
}

void TeamScreen::removeUser(const QString& id) {
  roster_.removeUser(id);
  redraw();
}

void TeamScreen::redraw() {
  if (formOpen_) {
    toggle_->setText(QStringLiteral("Cancel"));
    toggle_->setIcon(QIcon(iconPixmap(QStringLiteral("close"), 18, Qt::white)));
  } else {
    toggle_->setText(QStringLiteral("Invite User"));
    toggle_->setIcon(QIcon(iconPixmap(QStringLiteral("person_add"), 18, Qt::white)));
  }
  // The accessible name is taken from the caption just set, so the two cannot drift apart when the
  // state flips.
  toggle_->setAccessibleName(toggle_->text());
  card_->setVisible(formOpen_);
  // The table gets the whole list each time, whatever changed, even when only the form was opened
  // or closed.
  table_->setMembers(roster_.members());
}

}  // namespace corvane::ui
