#pragma once
// TeamRoster: the members the Team page shows, held by the page alone. It is
// built with the account owner's row and changes only through invite(),
// changeRole() and removeUser(); nothing is stored, sent or e-mailed, so a
// fresh page starts again from the owner's row. Pure; GUI thread in
// practice, any thread in tests.
#include <QtCore/QString>

#include <cstdint>
#include <vector>

namespace corvane::ui {

struct TeamMember {
  QString id;
  QString email;
  QString name;        // may be empty
  QString role;        // "owner", "admin", "operator" or "viewer"
  QString status;      // "active" or "invited"
  int permissions = 0; // of kTeamPermissionTotal
  QString lastActive;

  // A copy with another role and permission count, every other field kept.
  TeamMember copyWith(const QString& newRole, int newPermissions) const;
};

inline constexpr int kTeamPermissionTotal = 20;
// The fixed address of the owner's row.
inline constexpr const char* kTeamOwnerEmail = "admin@corvane.example";

// "owner" 20, "admin" 18, "operator" 11, any other role 8.
int permissionsForRole(const QString& role);

class TeamRoster {
 public:
  // The owner's row alone.
  TeamRoster();

  const std::vector<TeamMember>& members() const { return members_; }

  // Appends an "invited" member with the role's permissions and last active
  // "—"; e-mail and name are taken exactly as typed. Its id is `nowMs` as
  // decimal text, or the next free millisecond when a member holds that id
  // already (two invitations in one millisecond stay two members). False,
  // and nothing changes, when `email` is empty.
  bool invite(const QString& email, const QString& name, const QString& role, std::int64_t nowMs);
  // Gives the first member with this id the role and its permissions; an
  // unknown id changes nothing.
  void changeRole(const QString& id, const QString& role);
  // Removes every member with this id.
  void removeUser(const QString& id);

 private:
  bool hasId(const QString& id) const;
  std::vector<TeamMember> members_;
};

}  // namespace corvane::ui
