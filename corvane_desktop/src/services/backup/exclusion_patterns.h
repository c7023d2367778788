#pragma once
// ExclusionPatterns: the exclude patterns of a file backup set, compiled once
// and tested against file names (never folder names or paths).
//
// Patterns are tried in list order; the first that matches excludes the file.
//  - An empty pattern is skipped.
//  - A pattern with "*" becomes a regular expression: every "." is escaped,
//    every "*" becomes ".*", and the whole is anchored with "^" and "$". It is
//    matched against the whole name, ignoring case. Only "." is escaped, so
//    "?", "+", brackets, "|" and "$" keep their regular-expression meaning.
//  - A pattern without "*" excludes a name equal to it, ignoring case; every
//    character is literal.
// A "*" pattern that is not a valid regular expression excludes nothing and
// is listed in errors(), so the caller can record it; it never cuts a walk
// short.
//
// Immutable after construction; isExcluded() may be called from any thread.
// Cost: one case-folded comparison per literal pattern and one regex match
// per "*" pattern, per name.

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class ExclusionPatterns {
 public:
  explicit ExclusionPatterns(const std::vector<std::string>& patterns);

  bool isExcluded(std::string_view fileName) const;

  // "<pattern>: <why>" for each "*" pattern that could not be compiled.
  const std::vector<std::string>& errors() const { return errors_; }

  // The regular expression text a "*" pattern turns into.
  static std::string toRegexText(std::string_view pattern);

 private:
  struct Rule {
    bool isRegex = false;
    std::string lowered;  // literal patterns, lower-cased
    std::regex regex;
  };
  std::vector<Rule> rules_;
  std::vector<std::string> errors_;
};

// ASCII lower case; other bytes (UTF-8 sequences included) are kept.
std::string asciiLower(std::string_view text);

}  // namespace corvane
