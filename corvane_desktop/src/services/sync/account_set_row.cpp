#include "services/sync/account_set_row.h"

#include <iostream>

#include "common/visible_text.h"

namespace corvane {

std::optional<std::string> rowText(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool AccountSetRow::deleted() const {
  auto it = row.find("deleted_at");
  return it != row.end() && !it->is_null();
}

std::optional<std::string> AccountSetRow::updatedAt() const { return rowText(row, "updated_at"); }

std::optional<std::string> AccountSetRow::installation() const { return rowText(row, "owning_installation_id"); }

std::optional<SetOwnerRecord> AccountSetRow::takeOver() const {
  const std::optional<std::string> runsOn = installation();
  const std::optional<std::string> at = rowText(row, "taken_over_at");
  if (!runsOn || !at) return std::nullopt;
  return SetOwnerRecord{.installation = *runsOn, .deviceId = rowText(row, "owning_device_id"), .takenOverAt = *at};
}

std::optional<AccountSetRow> readAccountSetRow(BackupApiClient& api, const std::string& setId) {
  const Json reply = api.listRemoteBackupSets(std::nullopt);
  auto sets = reply.find("sets");
  if (sets == reply.end() || !sets->is_array()) return std::nullopt;
  for (const Json& row : *sets) {
    if (row.is_object() && rowText(row, "id") == setId) return AccountSetRow{row};
  }
  return std::nullopt;
}

bool namesAnotherInstallation(const Json& row, const std::set<std::string>& ours) {
  const std::optional<std::string> runsOn = rowText(row, "owning_installation_id");
  return runsOn && !ours.empty() && !ours.contains(*runsOn);
}

AccountOwnerLook lookAtAccountOwner(BackupApiClient& api, const std::string& setId,
                                    const std::set<std::string>& ours) {
  AccountOwnerLook look;
  std::optional<AccountSetRow> row;
  try {
    row = readAccountSetRow(api, setId);
  } catch (const std::exception& e) {
    std::cerr << "[BackupSetSync] the account was not asked who runs set " << oneLineText(setId)
              << " before its run: " << oneLineText(e.what()) << std::endl;
    return look;
  }
  if (!row || row->deleted()) return look;
  if (!namesAnotherInstallation(row->row, ours)) {
    look.answer = AccountOwnerLook::Answer::thisInstallation;
    return look;
  }
  look.answer = AccountOwnerLook::Answer::anotherInstallation;
  look.takenOver = row->takeOver();
  if (!look.takenOver) {
    // Named without a time of a take-over: who runs it, since the row changed.
    look.takenOver = SetOwnerRecord{.installation = *row->installation(),
                                    .deviceId = rowText(row->row, "owning_device_id"),
                                    .takenOverAt = rowText(row->row, "updated_at").value_or("")};
  }
  return look;
}

AccountOwnerLookFn accountOwnerLookThrough(BackupApiClient* api) {
  if (!api) return {};
  return [api](const std::string& setId, const std::set<std::string>& ours) {
    if (!api->accessToken()) return AccountOwnerLook{};
    return lookAtAccountOwner(*api, setId, ours);
  };
}

}  // namespace corvane
