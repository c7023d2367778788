/*
 * Passes each catalog diagnostic line on unchanged to the debug trail.
 */
#include "services/catalog/catalog_log.h"

#include "runtime/debug_lines.h"

namespace corvane {

void logCatalog(const std::string& line) { writeDebugLine(line); }

}  // namespace corvane
