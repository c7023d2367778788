#pragma once
// What the image and System State runners read from Windows Server Backup:
// the version identifier that names a backup ("MM/DD/YYYY-HH:MM", UTC), from
// wbadmin's standard output or, failing that, from the newest
// "Backup YYYY-MM-DD HHMMSS" folder of the tree it wrote.
//
// Identifiers are read strictly: a "Version identifier:" line counts only
// when the rest of that one line is exactly one well-formed identifier (a
// real date and time). A looser reading would run across line ends or take
// a value the restore later refuses, storing a backup nobody can recover.
//
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// True for "MM/DD/YYYY-HH:MM" with a month 01-12, a day valid for that month
// (leap years included), an hour 00-23 and a minute 00-59.
bool isStrictVersionId(std::string_view id);

// The identifier of the first line of `output` (lines end at "\n", a "\r"
// before it ignored) of the form "Version identifier: <id>", the label in any
// case with any blanks around its words and the colon, the identifier strict
// and nothing but blanks after it. None when no line qualifies.
std::optional<std::string> extractVersionId(std::string_view output);

// The identifier of the latest of the folder names that read
// "Backup YYYY-MM-DD HHMMSS" (one or more blanks between the parts, a real
// date and time): month, day, year, hour and minute, seconds dropped. Other
// names are ignored; none when no name qualifies.
std::optional<std::string> versionIdFromBackupFolders(const std::vector<std::string>& folderNames);

}  // namespace corvane
