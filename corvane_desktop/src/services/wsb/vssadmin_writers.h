#pragma once
// The VSS writers as "vssadmin list writers" prints them, read only to be
// logged before a System State backup: a "Writer name: '<name>'" line starts
// a writer and the next "State: [<n>] <word> ..." line gives its state.
//
// Pure function; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct VssWriter {
  std::string name;
  // The first word after the bracketed number; "Unknown" when no state line
  // followed the name.
  std::string state;
  bool operator==(const VssWriter&) const = default;
};

// Lines are split at "\n" and trimmed. A name line while a name is pending
// adds the pending one as "Unknown"; a state line with no pending name is
// skipped; the name runs to the line's last "'" (so a quote inside a name is
// kept); a name left pending at the end is added as "Unknown".
std::vector<VssWriter> parseVssadminWriters(std::string_view text);

// "<name>=<state>" joined by ";", and the names whose state is not "stable"
// (any case) joined by ",", as the run log shows them.
std::string vssWritersSummary(const std::vector<VssWriter>& writers);
std::string unstableVssWriters(const std::vector<VssWriter>& writers);

}  // namespace corvane
