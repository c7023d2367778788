/*
 * Brings an optional key prefix into one form, then joins it to keys and cuts it off again with
 * the same single "/" between.
 */
#include "services/storage/key_prefix.h"

namespace corvane {

std::optional<std::string> normalisePrefix(const std::optional<std::string>& prefix) {
  if (!prefix || prefix->empty()) return std::nullopt;
  auto first = prefix->find_first_not_of('/');
  if (first == std::string::npos) return std::string();
  auto last = prefix->find_last_not_of('/');
  return prefix->substr(first, last - first + 1);
}

std::string applyPrefix(const std::optional<std::string>& prefix, const std::string& key) {
  return prefix ? *prefix + "/" + key : key;
}

std::vector<std::string> stripPrefix(const std::optional<std::string>& prefix, std::vector<std::string> keys) {
  if (!prefix) return keys;
  const std::string head = *prefix + "/";
  for (auto& key : keys) {
    // rfind from position 0 matches only at the start: "a/" is cut from "a/k", not from "b/a/k".
    if (key.rfind(head, 0) == 0) key.erase(0, head.size());
  }
  return keys;
}

}  // namespace corvane
