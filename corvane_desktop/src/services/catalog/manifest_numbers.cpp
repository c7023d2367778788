/*
 * Checks the kind of the map and of the value before converting, so a mismatch ends in the
 * fallback instead of an exception.
 */
#include "services/catalog/manifest_numbers.h"

#include <cmath>
#include <limits>

namespace corvane {

std::int64_t manifestInteger(const Json& map, const char* key) {
  if (!map.is_object()) return 0;
  auto it = map.find(key);
  if (it == map.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
  }
  if (it->is_number_float()) {
    const double v = std::trunc(it->get<double>());
    // NaN and both infinities give 0; infinities are not clamped.
    if (!std::isfinite(v)) return 0;
    // This bound is 2^63, one past the largest int64, so >= is needed: casting it would be
    // undefined.
    if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
  }
  return 0;
}

const Json& manifestList(const Json& map, const char* key) {
  // Static because a reference to it is returned; a list that is found lives inside `map`, which
  // must outlive the result.
  static const Json empty = Json::array();
  if (!map.is_object()) return empty;
  auto it = map.find(key);
  return it != map.end() && it->is_array() ? *it : empty;
}

}  // namespace corvane
