#pragma once
// Whether the background task may be installed over an executable. The task
// runs the file with the highest rights at every system start, so the file
// and the folder holding it must be changeable by administrators alone: on
// this platform owned by root and writable by neither group nor others (a
// folder anyone may write lets anyone replace the file by a rename).
//
// Answers the refusal's message, or none when the install may go ahead.
// Any thread; two stat calls.
#include <optional>
#include <string>

namespace corvane {

std::optional<std::string> installRefusal(const std::string& executablePath);

}  // namespace corvane
