#pragma once
// Diagnostic lines of the application state ("AppState: <line>" on stderr).

#include <exception>
#include <string>

namespace corvane {

void logAppState(const std::string& line);
std::string errorTextOf(std::exception_ptr e);

}  // namespace corvane
