#pragma once
// Lenient reads of numbers and lists inside stored manifests, shared by the
// restore-point records and the chunk-reference reader. A manifest written by
// an older or other runner may miss a key or hold a value of another kind;
// these reads then give 0 or an empty list instead of raising. Any thread.

#include <cstdint>

#include "models/json_reading.h"

namespace corvane {

// The number under `key` of a map, taken as an integer (a fraction is
// truncated toward zero, values beyond 64 bits are clamped); 0 when the value
// is missing, null, not a number, or the map is not a map.
std::int64_t manifestInteger(const Json& map, const char* key);

// The list under `key` of a map; an empty list when missing or not a list.
const Json& manifestList(const Json& map, const char* key);

}  // namespace corvane
