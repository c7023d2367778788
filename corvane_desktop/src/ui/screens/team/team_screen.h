#pragma once
// TeamScreen: the rail's "Team" page: the members who may use the backup
// account, with their roles, an invitation form and a menu per member to
// change a role or remove the member. The page keeps its members itself
// (TeamRoster) and calls nothing outside: a notice under the title says
// that nothing is saved, sent or e-mailed. The main window builds a fresh
// page at each selection, so every change lasts only while "Team" stays
// selected. GUI thread.
#include <functional>

#include "ui/screens/team/team_roster.h"
#include "ui/widgets/page.h"

class QPushButton;

namespace corvane::ui {

class TeamInviteCard;
class TeamMemberTable;

class TeamScreen : public Page {
  Q_OBJECT
 public:
  explicit TeamScreen(PageContext& context, QWidget* parent = nullptr);

  const TeamRoster& roster() const { return roster_; }
  bool formOpen() const { return formOpen_; }
  // The clock of invitation ids (epoch milliseconds); tests fix it.
  void setClock(std::function<std::int64_t()> nowMs) { nowMs_ = std::move(nowMs); }

 private:
  void toggleForm();
  void inviteUser();
  void changeRole(const QString& id, const QString& role);
  void removeUser(const QString& id);
  void redraw();

  TeamRoster roster_;
  bool formOpen_ = false;
  std::function<std::int64_t()> nowMs_;
  QPushButton* toggle_;
  TeamInviteCard* card_;
  TeamMemberTable* table_;
};

}  // namespace corvane::ui
