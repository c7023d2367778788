/*
 * Compares folder paths to find a backup destination that overlaps its sources.
 * storeOverlapProblem takes the sources in turn, tests both directions with pathIsWithin and stops
 * at the first overlap.
 */
#include "models/store_overlap.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path.lexically_normal() : out;
}

}  // namespace

bool pathIsWithin(const fs::path& inner, const fs::path& outer) {
  // /a/b against /a gives "b" and /a against itself gives ".", both within; /ab against /a gives
  // "../ab", which is not.
  const fs::path relative = resolved(inner).lexically_relative(resolved(outer));
  // Empty: no relation (another root); "..": a step out of `outer`.
  return !relative.empty() && *relative.begin() != "..";
}

std::optional<std::string> storeOverlapProblem(const std::vector<std::string>& sources, const std::string& store) {
  if (store.empty()) return std::nullopt;
  for (const std::string& source : sources) {
    if (source.empty()) continue;
    // Equal paths are reported by this first test, since pathIsWithin accepts them.
    if (pathIsWithin(store, source)) {
      return "the destination folder " + store + " is inside the source " + source +
             "; every run would back up the store itself";
    }
    if (pathIsWithin(source, store)) return "the source " + source + " is inside the destination folder " + store;
  }
  return std::nullopt;
}

}  // namespace corvane
