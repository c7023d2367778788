#pragma once
// E-mail addresses given by a user, checked before they go anywhere: one
// address per item, in the usual form "local@domain.tld" (local part of
// letters, digits and "._%+-"; domain of letters, digits, "-" and dots, no
// empty label, ending in a label of two or more letters), at most 254
// characters, with no blank or control character. A line break in a
// recipient would otherwise add a header or a second recipient on the way.
// Stateless; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

bool isEmailAddress(std::string_view text);

// "Invalid email address: <the item>" for the first item that is not an
// address (quoted, with escapes, when it holds a blank, a control or a
// non-ASCII character); empty when all are.
std::string invalidEmailMessage(const std::vector<std::string>& items);

}  // namespace corvane
