#pragma once
// Output as Windows PowerShell 5.1 writes it.
//  - ConvertTo-Json: one object (not an array) for one item, nothing for an
//    empty pipeline; without -Compress four-space indents and two blanks
//    after each colon, CRLF line ends; ', <, >, & escaped as \u0027,
//    \u003c, \u003e, \u0026; other characters as they are.
//  - Plain values as one CRLF line.
//  - Errors on stderr as "<Cmdlet> : <message>" with the "At line:1 char:1" block.

#include <string>
#include <vector>

#include "core/sim_root.h"

namespace winsim {

// One value as ConvertTo-Json writes it (no trailing line end).
std::string psJson(const Json& value, bool compress);
// A pipeline of items through ConvertTo-Json: "" for none, the item alone
// for one, an array for several; followed by CRLF when not empty.
std::string psJsonPipeline(const std::vector<Json>& items, bool compress);
// A plain value line ("True\r\n").
std::string psLine(const std::string& text);
// The error record text of a failed cmdlet.
std::string psError(const std::string& cmdlet, const std::string& message, const std::string& script,
                    const std::string& category, const std::string& errorId);

}  // namespace winsim
