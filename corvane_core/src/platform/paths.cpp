/*
 * Builds folder paths from environment variables, read anew on each call, so a changed variable
 * shows in the next result. No folder is created or checked for existence.
 */
#include "platform/paths.h"

#include <cstdlib>

#include "common/errors.h"

namespace corvane::paths {

namespace {
// An empty variable counts as unset; otherwise programDataDir() would return an empty path and
// machineDataDir() the relative path "Corvane".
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
  // userDataDir() lets this exception through, while the optional-returning lookups below report
  // the same lack as nullopt.
  throw StateError("paths: neither XDG_DATA_HOME nor HOME is set; cannot locate the application-support folder");
}

std::filesystem::path machineDataDir() { return programDataDir() / "Corvane"; }
std::filesystem::path userDataDir() { return applicationSupportDir() / "Corvane"; }

std::optional<std::filesystem::path> userProfileDir() {
  if (const char* v = nonEmptyEnv("USERPROFILE")) return std::filesystem::path(v);
  if (const char* v = nonEmptyEnv("HOME")) return std::filesystem::path(v);
  return std::nullopt;
}

std::optional<std::filesystem::path> roamingAppDataDir() {
  if (const char* v = nonEmptyEnv("APPDATA")) return std::filesystem::path(v);
  if (const char* v = nonEmptyEnv("XDG_CONFIG_HOME")) return std::filesystem::path(v);
  if (auto home = userProfileDir()) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> localAppDataDir() {
  if (const char* v = nonEmptyEnv("LOCALAPPDATA")) return std::filesystem::path(v);
  // XDG_DATA_HOME plays no part here: with only HOME=/home/u and XDG_DATA_HOME=/data set, this
  // gives /home/u/.local/share, but applicationSupportDir() gives /data.
  if (auto home = userProfileDir()) return *home / ".local" / "share";
  return std::nullopt;
}

}  // namespace corvane::paths
