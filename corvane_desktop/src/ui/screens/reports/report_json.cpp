/*
 * Reads single values out of a report object through one lookup that turns a non-object, a missing
 * key and a null alike into a null pointer; the typed readers then check the type before
 * converting.
 */
#include "ui/screens/reports/report_json.h"

namespace corvane::ui {

namespace {
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}
}  // namespace

QString textAt(const Json& object, const char* key, const QString& fallback) {
  const Json* value = member(object, key);
  return value && value->is_string() ? QString::fromStdString(value->get<std::string>()) : fallback;
}

std::optional<QString> optionalTextAt(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->get<std::string>());
}

std::int64_t countAt(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value) return 0;
  // Integers are taken first so that large counts stay exact; only other numbers go through
  // double, where 3.9 becomes 3.
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number()) return static_cast<std::int64_t>(value->get<double>());
  return 0;
}

const Json& listAt(const Json& object, const char* key) {
  // Static, so the returned reference outlives the call; a list that is found is a reference into
  // `object` instead.
  static const Json empty = Json::array();
  const Json* value = member(object, key);
  return value && value->is_array() ? *value : empty;
}

bool presentAt(const Json& object, const char* key) { return member(object, key) != nullptr; }

}  // namespace corvane::ui
