/*
 * Holds the member list in memory and applies invitations, role changes and removals to it.
 * Members are addressed by id, and invite() picks an id that is not in use. Whenever a role is
 * set, the permission count is derived from it through permissionsForRole(), which keeps the two
 * in step.
 */
#include "ui/screens/team/team_roster.h"

#include <algorithm>

namespace corvane::ui {

TeamMember TeamMember::copyWith(const QString& newRole, int newPermissions) const {
  TeamMember copy = *this;
  copy.role = newRole;
  copy.permissions = newPermissions;
  return copy;
}

// The owner's 20 equals kTeamPermissionTotal, so that row shows "20 / 20".
int permissionsForRole(const QString& role) {
  if (role == QLatin1String("owner")) return 20;
  if (role == QLatin1String("admin")) return 18;
  if (role == QLatin1String("operator")) return 11;
  return 8;
}

TeamRoster::TeamRoster() {
  members_.push_back(TeamMember{.id = QStringLiteral("0"),
                                .email = QString::fromLatin1(kTeamOwnerEmail),
                                .name = QStringLiteral("Account Owner"),
                                .role = QStringLiteral("owner"),
                                .status = QStringLiteral("active"),
                                .permissions = permissionsForRole(QStringLiteral("owner")),
                                .lastActive = QStringLiteral("Just now")});
}

bool TeamRoster::hasId(const QString& id) const {
  return std::any_of(members_.begin(), members_.end(), [&](const TeamMember& m) { return m.id == id; });
}

bool TeamRoster::invite(const QString& email, const QString& name, const QString& role, std::int64_t nowMs) {
  if (email.isEmpty()) return false;
  // Counts up past ids in use: with "1000" and "1001" taken, a call at 1000 stores "1002". The
  // owner's "0" counts as taken too.
  std::int64_t stamp = nowMs;
  while (hasId(QString::number(stamp))) ++stamp;
  members_.push_back(TeamMember{.id = QString::number(stamp),
                                .email = email,
                                .name = name,
                                .role = role,
                                .status = QStringLiteral("invited"),
                                .permissions = permissionsForRole(role),
                                .lastActive = QStringLiteral("—")});
  return true;
}

// Replaces the entry in place, so its id, its position and its status stay; an invited member is
// still "invited" afterwards.
void TeamRoster::changeRole(const QString& id, const QString& role) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const TeamMember& m) { return m.id == id; });
  if (it == members_.end()) return;
  *it = it->copyWith(role, permissionsForRole(role));
}

// The remaining members keep their order.
void TeamRoster::removeUser(const QString& id) {
  std::erase_if(members_, [&](const TeamMember& m) { return m.id == id; });
}

}  // namespace corvane::ui
