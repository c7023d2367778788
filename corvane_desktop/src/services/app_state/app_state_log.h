#pragma once
// Diagnostic lines of the application state ("AppState: <line>" on stderr).

#include <exception>
#include <string>
#include <vector>

#include "models/backup_set.h"

namespace corvane {

void logAppState(const std::string& line);
std::string errorTextOf(std::exception_ptr e);
// Whether two lists hold the same sets, field by field, in the same order.
bool sameSets(const std::vector<BackupSet>& a, const std::vector<BackupSet>& b);

}  // namespace corvane
