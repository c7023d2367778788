#pragma once
// PowerShell wildcard patterns as -like, -Name and -VMName use them: "*" any
// run, "?" one character, "[abc]" / "[a-z]" one of a set, a backtick makes
// the next character literal. Case-insensitive (ASCII letters); characters
// are compared as UTF-8 code points.

#include <string_view>

namespace winsim {

bool psLike(std::string_view text, std::string_view pattern);
// -eq on text: case-insensitive, no wildcards.
bool psEquals(std::string_view a, std::string_view b);

}  // namespace winsim
