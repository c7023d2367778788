// The Team page's member list without a widget: the owner's row, the
// invitation rule, role changes and removal.
#include <gtest/gtest.h>

#include "ui/screens/team/team_roster.h"

namespace corvane::ui {
namespace {

// A new roster is never empty: the owner's row is already there at index 0, so the tests below
// find their invited members from index 1 on.
TEST(TeamRosterTest, StartsWithTheOwnerRowAlone) {
  const TeamRoster roster;
  ASSERT_EQ(roster.members().size(), 1u);
  const TeamMember& owner = roster.members().front();
  EXPECT_EQ(owner.id, "0");
  EXPECT_EQ(owner.email, "admin@corvane.example");
  EXPECT_EQ(owner.name, "Account Owner");
  EXPECT_EQ(owner.role, "owner");
  EXPECT_EQ(owner.status, "active");
  EXPECT_EQ(owner.permissions, 20);
  EXPECT_EQ(owner.lastActive, "Just now");
}

TEST(TeamRosterTest, RoleChangesSetThePermissionsOfTheRoleAndKeepTheStatus) {
  struct Case {
    const char* role;
    int permissions;
  };
  // Each case invites Kim anew as a viewer, so the result comes from a single changeRole() call.
  // The viewer case sets the role she already has, and the owner case shows that an invited member
  // can be given that role too.
  for (const Case& c : {Case{"admin", 18}, Case{"operator", 11}, Case{"viewer", 8}, Case{"owner", 20}}) {
    SCOPED_TRACE(c.role);
    TeamRoster roster;
    // The last argument is the clock value, and the id is its decimal text: 1000 gives "1000", the
    // id the next call uses.
    ASSERT_TRUE(roster.invite("kim@example.com", "Kim", "viewer", 1000));
    roster.changeRole("1000", c.role);
    const TeamMember& kim = roster.members().back();
    EXPECT_EQ(kim.role, c.role);
    EXPECT_EQ(kim.permissions, c.permissions);
    EXPECT_EQ(kim.status, "invited");
    EXPECT_EQ(kim.email, "kim@example.com");
    EXPECT_EQ(kim.lastActive, "—");
  }
  TeamRoster roster;
  // An unknown id has to pass quietly; the owner's row, the only one here, keeps its role.
  roster.changeRole("no-such-id", "admin");
  EXPECT_EQ(roster.members().front().role, "owner");
}

TEST(TeamRosterTest, AnInvitationNeedsAnEmailAndTakesTheTextAsTyped) {
  TeamRoster roster;
  // The empty e-mail alone causes the refusal, with or without a name, and a refused call must add
  // no row.
  EXPECT_FALSE(roster.invite("", "", "admin", 5));
  EXPECT_FALSE(roster.invite("", "Only A Name", "admin", 5));
  EXPECT_EQ(roster.members().size(), 1u);

  // Blanks are an e-mail too, nothing is trimmed, and a repeated address is added again.
  ASSERT_TRUE(roster.invite(" ", "", "operator", 7));
  ASSERT_TRUE(roster.invite(" lee@example.com ", " Lee ", "admin", 8));
  ASSERT_TRUE(roster.invite(" lee@example.com ", "", "viewer", 9));
  ASSERT_EQ(roster.members().size(), 4u);
  EXPECT_EQ(roster.members()[1].email, " ");
  EXPECT_EQ(roster.members()[1].permissions, 11);
  EXPECT_EQ(roster.members()[2].email, " lee@example.com ");
  EXPECT_EQ(roster.members()[2].name, " Lee ");
  EXPECT_EQ(roster.members()[2].id, "8");
  EXPECT_EQ(roster.members()[3].name, "");
  EXPECT_EQ(roster.members()[3].status, "invited");
}

TEST(TeamRosterTest, InvitationsInOneMillisecondStaySeparateMembers) {
  TeamRoster roster;
  ASSERT_TRUE(roster.invite("a@example.com", "", "viewer", 42));
  ASSERT_TRUE(roster.invite("b@example.com", "", "viewer", 42));
  ASSERT_EQ(roster.members().size(), 3u);
  // Both calls carry the stamp 42, so ids taken from the clock alone would clash. Only their
  // difference is checked, not their form.
  EXPECT_NE(roster.members()[1].id, roster.members()[2].id);
  // Removing one leaves the other; changing one leaves the other's role.
  roster.changeRole(roster.members()[2].id, "admin");
  EXPECT_EQ(roster.members()[1].role, "viewer");
  roster.removeUser(roster.members()[1].id);
  ASSERT_EQ(roster.members().size(), 2u);
  // After the removal the second invitation moves from index 2 to index 1.
  EXPECT_EQ(roster.members()[1].email, "b@example.com");
}

}  // namespace
}  // namespace corvane::ui
