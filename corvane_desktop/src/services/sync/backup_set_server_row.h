#pragma once
// The account backend's row form of a backup set, and the merge of a pulled
// row with the local set it replaces.
//
// The row carries what every device of the account may see of a set: its
// name, type, paths, destinations (secrets in plain form, so a mirror on
// another device can reach the destination), schedule, flags and owner. It
// never carries what stays on this machine: the last run, counts, run-log
// path, bandwidth limit and synchronisation flags, nor a secret still in this
// machine's protected form (text no other machine can open). Pure functions;
// any thread.

#include <optional>
#include <string>

#include "models/backup_set.h"

namespace corvane {

// The backend row of `set`, keys in the backend's order. Raises StateError
// when the set has no destination. A destination secret that could not be
// unprotected on this machine is left out of the row (with a diagnostic line
// naming the set and the destination, never the value).
// With `installation`, the row also names the installation that runs the
// set ("owning_installation_id"), added beside the first keys: the set's
// maker learns from it that another installation took the set over.
Json backupSetToServerRow(const BackupSet& set, const std::optional<std::string>& installation = std::nullopt);

// The local set built from a pulled backend row: the row's shared fields,
// `isRemoteMirror` as given, `remoteDirty` false, `lastSyncedAt` the row's
// "updated_at" (or `local`'s when that text is unreadable), and every
// local-only field (last run and its status, counts, run-log path, bandwidth
// limit) from `local` when there is one, else their defaults. Keys of the
// row that only a local row may hold are ignored. Raises what
// BackupSet::fromJson raises for a malformed row.
BackupSet backupSetFromServerRow(const Json& row, bool isRemoteMirror, const std::optional<BackupSet>& local);

}  // namespace corvane
