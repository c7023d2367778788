#pragma once
// The catalog and pack writer's diagnostic lines: "<Component>: <what>" on
// the diagnostic stream (standard error). Callers never pass secrets.
// Thread-safe: whole lines never interleave.

#include <string>

namespace corvane {

void logCatalog(const std::string& line);

}  // namespace corvane
