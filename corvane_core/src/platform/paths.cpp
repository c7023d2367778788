#include "platform/paths.h"

#include <cstdlib>

#include "common/errors.h"

namespace corvane::paths {

namespace {
const char* nonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}
}  // namespace

std::filesystem::path programDataDir() {
  if (const char* v = nonEmptyEnv("PROGRAMDATA")) return v;
  return "/var/lib";
}

std::filesystem::path applicationSupportDir() {
  if (const char* v = nonEmptyEnv("XDG_DATA_HOME")) return v;
  if (const char* home = nonEmptyEnv("HOME")) return std::filesystem::path(home) / ".local" / "share";
  throw StateError("paths: neither XDG_DATA_HOME nor HOME is set; cannot locate the application-support folder");
}

std::filesystem::path machineDataDir() { return programDataDir() / "Corvane"; }
std::filesystem::path userDataDir() { return applicationSupportDir() / "Corvane"; }

}  // namespace corvane::paths
