#pragma once
// The optional key prefix of a cloud destination: every object of key K is
// stored as "<prefix>/K". Pure; thread-safe.

#include <optional>
#include <string>
#include <vector>

namespace corvane {

// Drops every leading and trailing "/"; an absent or empty prefix stays
// absent. "/" alone gives a present but empty prefix.
std::optional<std::string> normalisePrefix(const std::optional<std::string>& prefix);
// "<prefix>/key", or the key itself without a prefix.
std::string applyPrefix(const std::optional<std::string>& prefix, const std::string& key);
// Removes "<prefix>/" from the keys that begin with it; others stay as they are.
std::vector<std::string> stripPrefix(const std::optional<std::string>& prefix, std::vector<std::string> keys);

}  // namespace corvane
