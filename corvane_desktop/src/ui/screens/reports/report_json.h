#pragma once
// Lenient reads of the account backend's report objects for the Reports
// page: a key that is missing, null or of another type reads as the
// fallback the page shows for it, never as an error (a report lacking keys
// shows zeros and dashes). Pure functions; any thread.
#include <QtCore/QString>

#include <cstdint>
#include <optional>

#include "models/json_reading.h"

namespace corvane::ui {

// Text at `key`, or `fallback` when it is not text.
QString textAt(const Json& object, const char* key, const QString& fallback = {});
// Text at `key`, or none when it is not text.
std::optional<QString> optionalTextAt(const Json& object, const char* key);
// A number at `key` truncated to an integer, or 0.
std::int64_t countAt(const Json& object, const char* key);
// The list at `key`, or an empty list.
const Json& listAt(const Json& object, const char* key);
// Whether `key` is present (null counts as absent).
bool presentAt(const Json& object, const char* key);

}  // namespace corvane::ui
