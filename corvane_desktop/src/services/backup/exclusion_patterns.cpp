/*
 * Compiles exclude patterns into rules once, then tests names against them. The constructor sends
 * a pattern with a star through toRegexText and stores any other lower-cased; isExcluded walks the
 * rules in order and stops at the first match.
 */
#include "services/backup/exclusion_patterns.h"

namespace corvane {

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ExclusionPatterns::toRegexText(std::string_view pattern) {
  std::string escaped;
  escaped.reserve(pattern.size() + 8);
  // Dots are escaped before stars are expanded, so the dot of an inserted ".*" stays a wildcard:
  // "*.tmp" becomes "*\.tmp", then "^.*\.tmp$".
  for (char c : pattern) {
    if (c == '.') escaped += "\\.";
    else escaped += c;
  }
  std::string out = "^";
  for (char c : escaped) {
    if (c == '*') out += ".*";
    else out += c;
  }
  out += "$";
  return out;
}

ExclusionPatterns::ExclusionPatterns(const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (pattern.empty()) continue;
    Rule rule;
    if (pattern.find('*') != std::string::npos) {
      try {
        rule.regex = std::regex(toRegexText(pattern), std::regex::ECMAScript | std::regex::icase);
        rule.isRegex = true;
      } catch (const std::regex_error& e) {
        errors_.push_back(pattern + ": " + e.what());
        // Skips the push below: this rule still has isRegex false and an empty lowered, so it
        // would match an empty name.
        continue;
      }
    } else {
      rule.lowered = asciiLower(pattern);
    }
    rules_.push_back(std::move(rule));
  }
}

bool ExclusionPatterns::isExcluded(std::string_view fileName) const {
  if (rules_.empty()) return false;
  std::string lowered;
  bool haveLowered = false;
  for (const Rule& rule : rules_) {
    if (rule.isRegex) {
      if (std::regex_match(fileName.begin(), fileName.end(), rule.regex)) return true;
    } else {
      // Folded at most once per call, and only when a literal rule is reached.
      if (!haveLowered) {
        lowered = asciiLower(fileName);
        haveLowered = true;
      }
      if (lowered == rule.lowered) return true;
    }
  }
  return false;
}

}  // namespace corvane
