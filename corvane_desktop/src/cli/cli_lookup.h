#pragma once
// Lookups shared by the commands: the set-name lookup (whole name,
// case-insensitive, every match in the database's name order), the labels
// of backup types, and a destination's text ("<kind label> (<path>)").
// Stateless apart from the database read; one thread.

#include <string>
#include <vector>

#include "cli/cli_context.h"
#include "models/backup_set.h"

namespace corvane {

std::string lowerCase(const std::string& text);

// Every set whose lower-cased name equals the lower-cased argument.
std::vector<BackupSet> findSetsByName(CliContext& ctx, const std::string& name);
std::vector<BackupSet> findSetsByName(const std::vector<BackupSet>& sets, const std::string& name);
// What a command that takes a set name finds for its argument: the sets of
// that name (findSetsByName), else the set whose id it is, so a user told
// that a name is shared can choose one by its id.
std::vector<BackupSet> findSetsByNameOrId(CliContext& ctx, const std::string& nameOrId);
std::vector<BackupSet> findSetsByNameOrId(const std::vector<BackupSet>& sets, const std::string& nameOrId);

// The sets a restore of `name` reads: findSetsByNameOrId, or else a set of
// that name whose row cannot be read whole (a damaged list), read for
// restoring only, with a warning on standard error that names what is
// damaged; a StateError naming the damage when such a row cannot be read
// even so. Several sets are returned as found: the caller refuses them.
std::vector<BackupSet> findSetsForRestore(CliContext& ctx, const std::string& name);

// "Hyper-V VM", "SQL Server", "System State", "Bare-Metal Recovery", else "Files".
std::string backupTypeLabel(const std::string& backupType);

// " (<path>)" when the destination has a non-empty local path, else empty.
std::string pathSuffix(const DestinationConfig& destination);

// The not-found and shared-name refusals of the commands that take a set
// name (every one of them: each works on exactly one set); empty when there
// is exactly one. A shared name is refused whoever's the sets are: two sets
// of one name (letter case aside, another device's among them) are never
// read, run, restored or changed together or as "the first". The refusal
// names each set with its id and whose it is, and says to give the id.
std::string singleSetProblem(const std::vector<BackupSet>& matches, const std::string& name);
// Prints that refusal as an error (errorOut) and answers true when there is
// one; false, printing nothing, when there is exactly one set.
bool refuseUnlessOneSet(CliContext& ctx, const std::vector<BackupSet>& matches, const std::string& name);

}  // namespace corvane
