#pragma once
// The storage layer's log lines: "<Component>: <what>" on the diagnostic
// stream. Callers never pass a secret (keys, signatures, Authorization).
// Thread-safe.

#include <optional>
#include <string>

namespace corvane {

void logStorage(const std::string& line);

// A write that answers false (or `failed`) carries no error of its own: the
// destination notes the system's reason here, on the writing thread, and
// the caller that words the failure takes it (once) to name the cause.
void noteWriteFailure(const std::string& reason);
std::optional<std::string> takeWriteFailure();

}  // namespace corvane
