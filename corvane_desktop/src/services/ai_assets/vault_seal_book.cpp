/*
 * Stores one JSON row of seals per snapshot id in the database settings and reads it back. keep
 * looks for an existing row first and goes through find to compare it, so writing and reading
 * share one idea of what a usable row is. find tells three cases apart: no row gives nothing, a
 * usable row gives the seals, and a damaged one raises StateError.
 */
#include "services/ai_assets/vault_seal_book.h"

#include "common/errors.h"
#include "common/visible_text.h"
#include "models/json_reading.h"
#include "services/ai_assets/vault_snapshot_seal.h"
#include "services/database/local_db.h"

namespace corvane {

namespace {

// Absent and non-text values both become ""; find decides which of the empty fields mean damage.
std::string keptText(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string VaultSealBook::keyFor(const std::string& snapshotId) { return "vault_snapshot_seals:" + snapshotId; }

void VaultSealBook::keep(const std::string& snapshotId, const KeptVaultSeals& seals) {
  Json row{{"asset_id", seals.assetId}, {kChunkListSealKey, seals.chunkListSeal}, {kContentSealKey, seals.contentSeal}};
  // Left out when empty; find reads the absent key back as "", so the row still compares equal to
  // the seals it was made from.
  if (!seals.countSeal.empty()) row[kCountSealKey] = seals.countSeal;
  row[kSealVersionKey] = seals.sealVersion;
  // The seals of a snapshot this machine stored are the only proof of its
  // record: whatever the account answers, they are written once.
  if (db_.getSetting(keyFor(snapshotId))) {
    // find raises for a damaged row, so such a row is not overwritten either.
    const std::optional<KeptVaultSeals> kept = find(snapshotId);
    if (kept && *kept == seals) return;
    throw StateError("This machine already keeps the seals of another snapshot under the id " + oneLineText(snapshotId) +
                     "; they stay as they are.");
  }
  db_.saveSetting(keyFor(snapshotId), row.dump());
}

std::optional<KeptVaultSeals> VaultSealBook::find(const std::string& snapshotId) {
  const std::optional<std::string> text = db_.getSetting(keyFor(snapshotId));
  if (!text) return std::nullopt;
  // With exceptions turned off, broken JSON gives a discarded value that is not an object. The
  // seals then stay empty and the check below raises.
  const Json row = Json::parse(*text, nullptr, false);
  KeptVaultSeals seals;
  if (row.is_object()) {
    seals.assetId = keptText(row, "asset_id");
    seals.chunkListSeal = keptText(row, kChunkListSealKey);
    seals.contentSeal = keptText(row, kContentSealKey);
    seals.countSeal = keptText(row, kCountSealKey);
    // A row without an integer version keeps the default of 1.
    if (auto v = row.find(kSealVersionKey); v != row.end() && v->is_number_integer()) seals.sealVersion = v->get<int>();
  }
  // Only these two seals are required, since the count seal is "" in older rows.
  if (seals.chunkListSeal.empty() || seals.contentSeal.empty()) {
    throw StateError("The seals this machine keeps for snapshot " + oneLineText(snapshotId) +
                     " cannot be read (the setting " + oneLineText(keyFor(snapshotId)) +
                     " is damaged), so its record cannot be checked against them. Nothing was restored.");
  }
  return seals;
}

}  // namespace corvane
