#include "services/host_actions/debug_line.h"

#include <cstdio>

namespace corvane {

void stderrDebugLine(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace corvane
