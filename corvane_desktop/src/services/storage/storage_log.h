#pragma once
// The storage layer's log lines: "<Component>: <what>" on the diagnostic
// stream. Callers never pass a secret (keys, signatures, Authorization).
// Thread-safe.

#include <string>

namespace corvane {

void logStorage(const std::string& line);

}  // namespace corvane
