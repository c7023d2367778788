#pragma once
// TeamMemberTable: the Team page's card of members: a header row "User",
// "Role", "Status", "Permissions", "Last Active" (User three times as wide
// as each other column) and an untitled narrow column, then one row per
// member. setMembers() updates the rows in place: a member keeps its row
// widget across changes, new members get one, removed members lose theirs.
// A row's menu (none for the owner) asks for a role change or a removal
// through the table's signals. GUI thread.
#include <QtWidgets/QFrame>

#include <map>
#include <vector>

#include "ui/screens/team/team_roster.h"

class QMenu;
class QToolButton;
class QVBoxLayout;

namespace corvane::ui {

class ElidedLabel;
class Chip;

// The colour of a role: owner the brand blue, admin a lighter blue,
// operator green, any other role grey.
QColor teamRoleColor(const QString& role);
// The colour of a status: green for "active", amber for "invited", red otherwise.
QColor teamStatusColor(const QString& status);

class TeamMemberRow : public QFrame {
  Q_OBJECT
 public:
  explicit TeamMemberRow(QWidget* parent = nullptr);
  void display(const TeamMember& member);
  const TeamMember& member() const { return member_; }

  // Read by tests and screen readers alike.
  ElidedLabel* nameLabel() const { return name_; }
  ElidedLabel* emailLabel() const { return email_; }
  Chip* rolePill() const { return role_; }
  ElidedLabel* statusLabel() const { return status_; }
  ElidedLabel* permissionsLabel() const { return permissions_; }
  ElidedLabel* lastActiveLabel() const { return lastActive_; }
  // Null for the owner's row.
  QToolButton* menuButton() const { return menuButton_; }
  QMenu* menu() const { return menu_; }

 signals:
  void roleChosen(const QString& id, const QString& role);
  void removeChosen(const QString& id);

 private:
  TeamMember member_;
  ElidedLabel* name_;
  ElidedLabel* email_;
  Chip* role_;
  ElidedLabel* status_;
  ElidedLabel* permissions_;
  ElidedLabel* lastActive_;
  QWidget* menuSlot_;
  QToolButton* menuButton_ = nullptr;
  QMenu* menu_ = nullptr;
};

class TeamMemberTable : public QFrame {
  Q_OBJECT
 public:
  explicit TeamMemberTable(QWidget* parent = nullptr);
  void setMembers(const std::vector<TeamMember>& members);
  // The rows in the order shown.
  std::vector<TeamMemberRow*> rows() const { return rows_; }

 signals:
  void roleChosen(const QString& id, const QString& role);
  void removeChosen(const QString& id);

 private:
  QVBoxLayout* rowsLayout_;
  std::vector<TeamMemberRow*> rows_;
};

}  // namespace corvane::ui
