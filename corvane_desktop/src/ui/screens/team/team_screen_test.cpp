// The Team page through its widgets, inside the real main window: the
// owner's row, the invitation form, the row menu, plain-text e-mail
// addresses, the page's lifetime, keyboard order, and a picture of each
// state.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include "ui/app/main_shell.h"
#include "ui/screens/team/team_invite_card.h"
#include "ui/screens/team/team_member_table.h"
#include "ui/screens/team/team_screen.h"
#include "ui/testkit/screenshot.h"
#include "ui/theme/app_theme.h"
#include "ui/testkit/ui_fixture.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/chip.h"

namespace corvane::ui::testing {
namespace {

// Drives the page by object names and real clicks. A test calls openTeam() first, since the other
// helpers need the running window and some use screen_.
class TeamScreenTest : public UiTest {
 protected:
  void openTeam() {
    startApp();
    click(QStringLiteral("nav.team"));
    screen_ = qobject_cast<TeamScreen*>(app().mainShell()->currentPage());
    ASSERT_NE(screen_, nullptr);
    // The clock is fixed so that ids can be foreseen. The lambda owns its counter and hands out
    // the value before raising it: the first attempt gets 1700000000000, the next 1700000000001.
    std::int64_t stamp = 1'700'000'000'000;
    screen_->setClock([stamp]() mutable { return stamp++; });
  }
  // The table is asked anew at each call, so an index is only good until a member is added or
  // removed.
  std::vector<TeamMemberRow*> rows() const { return find<TeamMemberTable>(QStringLiteral("team.members"))->rows(); }
  void type(const QString& field, const QString& text) {
    auto* edit = find<QLineEdit>(field);
    ASSERT_NE(edit, nullptr);
    // The keys go to the cursor and do not replace what the field holds. A test that needs an
    // exact value in a used field has to set or reset it first.
    edit->setFocus();
    QTest::keyClicks(edit, text);
  }
  // Opens the form, types, picks a role and sends.
  void invite(const QString& email, const QString& name, const QString& role) {
    // The toggle would close a form that is already open, so it is clicked only when the form is
    // shut.
    if (!screen_->formOpen()) click(QStringLiteral("team.inviteToggle"));
    type(QStringLiteral("team.invite.email"), email);
    type(QStringLiteral("team.invite.name"), name);
    // The role is the last part of the option's object name: "admin" clicks
    // "team.invite.role.admin".
    click(QStringLiteral("team.invite.role.") + role);
    click(QStringLiteral("team.invite.send"));
  }
  void choose(TeamMemberRow* row, const QString& entry) {
    // The owner's row has no menu button, so this stops there with a failure instead of using a
    // null pointer. An ASSERT in a helper leaves only the helper; the calling test goes on.
    ASSERT_NE(row->menuButton(), nullptr);
    QTest::mouseClick(row->menuButton(), Qt::LeftButton);
    pump();
    ASSERT_TRUE(row->menu()->isVisible());
    for (QAction* action : row->menu()->actions()) {
      if (action->text() == entry) {
        // Triggering the action from code does not close the popup as a user's click would, hence
        // the hide() after it. The return also ends the loop before it reads on in a menu whose
        // row may have been removed.
        action->trigger();
        row->menu()->hide();
        pump();
        return;
      }
    }
    // Reached only when no entry has that text; it fails the test without ending it.
    ADD_FAILURE() << "no entry " << entry.toStdString();
  }
  void shot(const QString& name) { shoot(&app().window(), QStringLiteral("team/") + name); }

  // Not owned: it points at the page that openTeam() found and is of no use once another rail item
  // has replaced that page.
  TeamScreen* screen_ = nullptr;
};

TEST_F(TeamScreenTest, FirstViewShowsTheOwnerRowWithoutAMenuAndThePreviewNotice) {
  openTeam();
  ASSERT_EQ(rows().size(), 1u);
  TeamMemberRow* owner = rows().front();
  EXPECT_EQ(owner->nameLabel()->text(), "Account Owner");
  EXPECT_EQ(owner->emailLabel()->text(), "admin@corvane.example");
  EXPECT_TRUE(owner->emailLabel()->isVisible());
  EXPECT_EQ(owner->rolePill()->text(), "owner");
  EXPECT_EQ(owner->rolePill()->colour(), teamRoleColor("owner"));
  EXPECT_EQ(owner->statusLabel()->text(), "active");
  EXPECT_EQ(owner->permissionsLabel()->text(), "20 / 20");
  EXPECT_EQ(owner->lastActiveLabel()->text(), "Just now");
  // The missing button is what keeps the owner from being changed or removed through the page.
  EXPECT_EQ(owner->menuButton(), nullptr);
  EXPECT_FALSE(find(QStringLiteral("team.invite"))->isVisible());
  EXPECT_EQ(find<QPushButton>(QStringLiteral("team.inviteToggle"))->text(), "Invite User");
  auto* notice = find<QLabel>(QStringLiteral("team.previewNotice.text"));
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->text(),
            "Team management is a preview: nothing here is saved or sent, and no invitation e-mail goes out.");
  for (const char* role : {"owner", "admin", "operator", "viewer"}) {
    // The legend and the rows take their colours from the same function, so a badge explains the
    // pill of the same role.
    auto* badge = find<Chip>(QStringLiteral("team.legend.") + role);
    ASSERT_NE(badge, nullptr) << role;
    EXPECT_EQ(badge->colour(), teamRoleColor(role)) << role;
  }
  // Role colours: four distinct ones, the owner's the brand blue.
  EXPECT_EQ(teamRoleColor("owner"), AppTheme::brand());
  EXPECT_NE(teamRoleColor("admin"), teamRoleColor("owner"));
  EXPECT_EQ(teamRoleColor("operator"), AppTheme::success());
  // A role the function does not know gets the muted colour rather than an error.
  EXPECT_EQ(teamRoleColor("anything"), AppTheme::muted());
  shot(QStringLiteral("initial"));
}

TEST_F(TeamScreenTest, CancelKeepsWhatWasTypedAndChosen) {
  openTeam();
  click(QStringLiteral("team.inviteToggle"));
  EXPECT_TRUE(find(QStringLiteral("team.invite"))->isVisible());
  EXPECT_EQ(find<QPushButton>(QStringLiteral("team.inviteToggle"))->text(), "Cancel");
  // Opening the form puts the cursor in the e-mail field, so typing can start without another
  // click.
  EXPECT_TRUE(find<QLineEdit>(QStringLiteral("team.invite.email"))->hasFocus());
  EXPECT_EQ(find<TeamInviteCard>(QStringLiteral("team.invite"))->chosenRole(), "viewer");
  type(QStringLiteral("team.invite.email"), QStringLiteral("sam@example.com"));
  type(QStringLiteral("team.invite.name"), QStringLiteral("Sam Reyes"));
  click(QStringLiteral("team.invite.role.operator"));
  EXPECT_TRUE(find<TeamRoleOption>(QStringLiteral("team.invite.role.operator"))->isChecked());
  // Choosing one role must clear the other; viewer was the one chosen when the form opened.
  EXPECT_FALSE(find<TeamRoleOption>(QStringLiteral("team.invite.role.viewer"))->isChecked());
  shot(QStringLiteral("form_open"));

  // The form's own Cancel and the title's toggle both keep the text and the role.
  for (const char* closer : {"team.invite.cancel", "team.inviteToggle"}) {
    // Each pass starts with the form open and ends by opening it again, so the second way of
    // closing meets the same state as the first.
    SCOPED_TRACE(closer);
    click(QString::fromLatin1(closer));
    EXPECT_FALSE(find(QStringLiteral("team.invite"))->isVisible());
    // Closing the form must not send it: the owner is still the only row.
    EXPECT_EQ(rows().size(), 1u);
    click(QStringLiteral("team.inviteToggle"));
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("team.invite.email"))->text(), "sam@example.com");
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("team.invite.name"))->text(), "Sam Reyes");
    EXPECT_EQ(find<TeamInviteCard>(QStringLiteral("team.invite"))->chosenRole(), "operator");
  }
}

TEST_F(TeamScreenTest, SendInvitationAddsAnInvitedMemberAndResetsTheForm) {
  openTeam();
  invite(QStringLiteral("sam@example.com"), QStringLiteral("Sam Reyes"), QStringLiteral("admin"));
  ASSERT_EQ(rows().size(), 2u);
  TeamMemberRow* sam = rows()[1];
  // The id is the first value of the fixed clock, written as decimal text.
  EXPECT_EQ(sam->member().id, "1700000000000");
  EXPECT_EQ(sam->nameLabel()->text(), "Sam Reyes");
  EXPECT_EQ(sam->emailLabel()->text(), "sam@example.com");
  EXPECT_EQ(sam->rolePill()->text(), "admin");
  EXPECT_EQ(sam->statusLabel()->text(), "invited");
  EXPECT_EQ(sam->permissionsLabel()->text(), "18 / 20");
  EXPECT_EQ(sam->lastActiveLabel()->text(), "—");
  EXPECT_NE(sam->menuButton(), nullptr);
  EXPECT_FALSE(screen_->formOpen());
  // The form closed itself after sending, so it is opened again to see that the fields are empty
  // and the role is back at viewer.
  click(QStringLiteral("team.inviteToggle"));
  EXPECT_EQ(find<QLineEdit>(QStringLiteral("team.invite.email"))->text(), "");
  EXPECT_EQ(find<QLineEdit>(QStringLiteral("team.invite.name"))->text(), "");
  EXPECT_EQ(find<TeamInviteCard>(QStringLiteral("team.invite"))->chosenRole(), "viewer");

  // Without a name the User cell holds the e-mail alone.
  type(QStringLiteral("team.invite.email"), QStringLiteral("ops@example.com"));
  click(QStringLiteral("team.invite.send"));
  ASSERT_EQ(rows().size(), 3u);
  TeamMemberRow* ops = rows()[2];
  EXPECT_EQ(ops->nameLabel()->text(), "ops@example.com");
  // The address already stands in the name label, so the second label is hidden to avoid showing
  // it twice.
  EXPECT_FALSE(ops->emailLabel()->isVisible());
  EXPECT_EQ(ops->rolePill()->text(), "viewer");
  EXPECT_EQ(ops->permissionsLabel()->text(), "8 / 20");
  EXPECT_EQ(ops->lastActiveLabel()->text(), "—");
  EXPECT_EQ(ops->statusLabel()->text(), "invited");
  EXPECT_EQ(ops->statusLabel()->shownText(), "invited");
  // Nothing is checked after this call; the long address and name are there for the picture, to
  // show how a row copes with them.
  invite(QStringLiteral("dana.whitfield-okonkwo@very-long-subsidiary-name.example.com"),
         QStringLiteral("Dana Whitfield-Okonkwo"), QStringLiteral("operator"));
  shot(QStringLiteral("invited_members"));
}

TEST_F(TeamScreenTest, AnEmptyEmailChangesNothingWithOrWithoutAName) {
  openTeam();
  click(QStringLiteral("team.inviteToggle"));
  for (const char* name : {"", "Only A Name"}) {
    SCOPED_TRACE(name);
    // setText() replaces the field's content, so the second pass holds exactly "Only A Name". The
    // e-mail field is never touched and stays empty in both passes.
    find<QLineEdit>(QStringLiteral("team.invite.name"))->setText(QString::fromLatin1(name));
    click(QStringLiteral("team.invite.role.admin"));
    click(QStringLiteral("team.invite.send"));
    EXPECT_EQ(rows().size(), 1u);
    // A refused invitation returns before the reset, so the form stays open and the name and role
    // checked below survive.
    EXPECT_TRUE(screen_->formOpen());
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("team.invite.name"))->text(), name);
    EXPECT_EQ(find<TeamInviteCard>(QStringLiteral("team.invite"))->chosenRole(), "admin");
  }
}

TEST_F(TeamScreenTest, RowMenuChangesRolesAndRemovesAtOnce) {
  openTeam();
  invite(QStringLiteral("kim@example.com"), QStringLiteral("Kim"), QStringLiteral("viewer"));
  invite(QStringLiteral("lee@example.com"), QStringLiteral("Lee"), QStringLiteral("viewer"));
  ASSERT_EQ(rows().size(), 3u);
  TeamMemberRow* kim = rows()[1];
  // The menu is opened by hand here, not through choose(), so that its entries can be read and
  // pictured before one is picked.
  QTest::mouseClick(kim->menuButton(), Qt::LeftButton);
  pump();
  ASSERT_TRUE(kim->menu()->isVisible());
  QStringList entries;
  // A separator has no caption of its own to compare, so it is written as "-" to fix its place
  // before Remove.
  for (QAction* action : kim->menu()->actions()) entries << (action->isSeparator() ? "-" : action->text());
  EXPECT_EQ(entries, QStringList({"Set as Admin", "Set as Operator", "Set as Viewer", "-", "Remove"}));
  shoot(kim->menu(), QStringLiteral("team/row_menu"));
  // The popup is closed again because choose() opens it with its own click.
  kim->menu()->hide();

  struct Case {
    const char* entry;
    const char* role;
    const char* permissions;
  };
  // Kim starts as a viewer, so each step is a real change: viewer to admin, admin to operator,
  // operator to viewer.
  for (const Case& c : {Case{"Set as Admin", "admin", "18 / 20"}, Case{"Set as Operator", "operator", "11 / 20"},
                        Case{"Set as Viewer", "viewer", "8 / 20"}}) {
    SCOPED_TRACE(c.entry);
    choose(kim, QString::fromLatin1(c.entry));
    // This compares pointers: the same row object must survive a role change, which is also what
    // lets the loop go on using kim.
    EXPECT_EQ(rows()[1], kim) << "the row is updated in place";
    EXPECT_EQ(kim->rolePill()->text(), c.role);
    EXPECT_EQ(kim->rolePill()->colour(), teamRoleColor(c.role));
    EXPECT_EQ(kim->permissionsLabel()->text(), c.permissions);
    EXPECT_EQ(kim->statusLabel()->text(), "invited");
    EXPECT_EQ(rows()[2]->rolePill()->text(), "viewer") << "Lee keeps his role";
  }
  choose(kim, QStringLiteral("Set as Operator"));
  // The journal's length is noted before the removal; an equal length afterwards means no dialog
  // was recorded.
  const std::size_t dialogs = presenter_.journal.size();
  choose(kim, QStringLiteral("Remove"));
  EXPECT_EQ(presenter_.journal.size(), dialogs) << "no question asked";
  // The rows are read anew and kim is left alone from here on, since her row has gone. Lee moves
  // up from index 2 to index 1.
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_EQ(rows()[1]->emailLabel()->text(), "lee@example.com");
  EXPECT_EQ(rows()[0]->menuButton(), nullptr);
}

TEST_F(TeamScreenTest, TypedAddressesAndNamesShowAsText) {
  openTeam();
  invite(QStringLiteral("<b>x</b>"), QStringLiteral("<i>Eve</i>"), QStringLiteral("viewer"));
  // With an empty name the address goes into the name label, so that label is tried with markup
  // from both sources.
  invite(QStringLiteral("<img src=x>@example.com"), QString(), QStringLiteral("viewer"));
  ASSERT_EQ(rows().size(), 3u);
  EXPECT_EQ(rows()[1]->nameLabel()->shownText(), "<i>Eve</i>");
  EXPECT_EQ(rows()[1]->emailLabel()->shownText(), "<b>x</b>");
  EXPECT_EQ(rows()[2]->nameLabel()->shownText(), "<img src=x>@example.com");
  // No label of the page reads outside text as rich text.
  for (auto* label : screen_->findChildren<QLabel*>()) {
    if (label->text().contains('<')) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
  }
  shot(QStringLiteral("markup_as_text"));
}

TEST_F(TeamScreenTest, AnotherRailItemAndBackShowsTheOwnerRowAlone) {
  openTeam();
  invite(QStringLiteral("kim@example.com"), QStringLiteral("Kim"), QStringLiteral("admin"));
  click(QStringLiteral("team.inviteToggle"));
  // The page is left with an added member and an open, half-filled form, so both kinds of state
  // could show up on the way back.
  type(QStringLiteral("team.invite.email"), QStringLiteral("half-typed@example.com"));
  ASSERT_EQ(rows().size(), 2u);
  click(QStringLiteral("nav.dashboard"));
  click(QStringLiteral("nav.team"));
  // The current page is looked up again because screen_ still refers to the one opened first.
  auto* fresh = qobject_cast<TeamScreen*>(app().mainShell()->currentPage());
  ASSERT_NE(fresh, nullptr);
  ASSERT_EQ(fresh->roster().members().size(), 1u);
  EXPECT_FALSE(fresh->formOpen());
  // Searching below the fresh page makes sure that the widgets checked belong to it.
  auto* table = fresh->findChild<TeamMemberTable*>(QStringLiteral("team.members"));
  ASSERT_EQ(table->rows().size(), 1u);
  EXPECT_EQ(table->rows().front()->nameLabel()->text(), "Account Owner");
  EXPECT_EQ(fresh->findChild<QLineEdit*>(QStringLiteral("team.invite.email"))->text(), "");
}

TEST_F(TeamScreenTest, KeyboardReachesEveryControlInOrderAndEachHasAName) {
  openTeam();
  invite(QStringLiteral("kim@example.com"), QStringLiteral("Kim"), QStringLiteral("admin"));
  // invite() leaves the form closed, and its hidden controls would drop out of the walk below.
  click(QStringLiteral("team.inviteToggle"));
  // The role cards are one stop, as radio buttons are: Tab reaches the
  // card last chosen, the arrow keys move between them.
  const QStringList expected = {"team.inviteToggle", "team.invite.email",  "team.invite.name",
                                "team.invite.role",  "team.invite.cancel", "team.invite.send",
                                "team.member.menu"};
  QStringList order;
  QWidget* start = find(QStringLiteral("team.inviteToggle"));
  QWidget* w = start;
  // Qt's focus chain is a ring, so following it from the toggle comes back to the toggle. The body
  // runs before the test so that the starting button is counted too.
  do {
    // The ring covers the whole window, hidden widgets included. Only what Tab can really reach
    // inside the page is kept.
    if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && screen_->isAncestorOf(w)) {
      // Whichever card is the Tab stop is noted under one common name. If a second card took Tab
      // as well, the name would appear twice and the comparison would fail.
      order << (w->objectName().startsWith("team.invite.role.") ? QStringLiteral("team.invite.role") : w->objectName());
      EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
    }
    w = w->nextInFocusChain();
  } while (w != start);
  EXPECT_EQ(order, expected);

  // Space on a role card chooses it, as a click does; an arrow moves to the next card.
  auto* operatorCard = find<TeamRoleOption>(QStringLiteral("team.invite.role.operator"));
  operatorCard->setFocus();
  QTest::keyClick(operatorCard, Qt::Key_Space);
  EXPECT_EQ(find<TeamInviteCard>(QStringLiteral("team.invite"))->chosenRole(), "operator");
  // The arrow goes from operator to viewer, the next card; only the focus is checked here, not the
  // chosen role.
  QTest::keyClick(operatorCard, Qt::Key_Right);
  EXPECT_TRUE(find(QStringLiteral("team.invite.role.viewer"))->hasFocus());
}

}  // namespace
}  // namespace corvane::ui::testing
