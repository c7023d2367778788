#pragma once
// E-mail addresses given by a user, checked before they go anywhere: one
// address per item, in the usual form "local@domain.tld" (local part of
// letters, digits and !#$%&'*+/=?^_`{|}~- in runs joined by single dots,
// none first or last; domain of labels of letters, digits and "-" (not at
// either end of a label), joined by dots, ending in a label of two or more
// letters), at most 254 characters, with no blank or control character. A
// line break in a recipient would otherwise add a header or a second
// recipient on the way.
//
// Every command that takes addresses reads them by one rule: a list is split
// at ",", each item trimmed of blanks and tabs, empty items dropped; a single
// address is trimmed the same way.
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

// The items of a typed recipient list, by the rule above (none for "" or " , ").
std::vector<std::string> recipientList(std::string_view text);
// One typed address, trimmed of blanks and tabs.
std::string oneAddress(std::string_view text);

}  // namespace corvane
