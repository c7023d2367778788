#pragma once
// The schema of corvane.db: creation of the current version in a new file
// and the upgrade steps that bring a file of any earlier version to it. The
// file format is described in docs/database.md.
//
// Called by the database factory inside the open's immediate transaction.

#include <string>
#include <vector>

#include "services/database/database.h"

namespace corvane {

inline constexpr int kLocalDbVersion = 18;

// Creates every table and index of the current version, in creation order.
// Any failure raises (the open's transaction then leaves the file empty).
void createLocalDbSchema(Database& db, int version);

// Runs step N for every N from oldVersion + 1 to kLocalDbVersion. A statement
// that fails because its column, table or index already exists is skipped
// (files touched by a version that added it without stamping); any other
// failure raises a StateError naming the step, and the open's transaction
// leaves the file at its old version.
void upgradeLocalDbSchema(Database& db, int oldVersion, int newVersion);

// The statements of upgrade step N (2..kLocalDbVersion), in order.
const std::vector<std::string>& localDbUpgradeStep(int n);

// The statements that made a version 1 file (settings, the first backup_sets,
// backup_jobs and block_maps). Only tests build old files from them.
const std::vector<std::string>& localDbVersion1Schema();

}  // namespace corvane
