#pragma once
// What a user reads for a database that failed: the server's own words,
// taken from a sqlcmd error text ("sqlcmd exit=<code>: <output>").
//
//  - A connection that never happened (a wrong instance name, a stopped
//    service) reads "Login timeout expired", the driver's first complaint;
//    any other "Sqlcmd: Error: ..." line gives its message after the
//    driver's name.
//  - A statement SQL Server refused gives the text under its first
//    "Msg <n>, Level <l>, State <s>, ..." header, passing over Msg 3013
//    ("BACKUP DATABASE is terminating abnormally."), which only repeats that
//    the statement failed, unless it is the only message.
//  - Anything else gives the text after the "sqlcmd exit=<code>: " prefix,
//    its lines joined by blanks; an empty text gives "sqlcmd failed".
// Pure function; any thread.

#include <string>

namespace corvane {

std::string sqlServerReason(const std::string& sqlcmdError);

}  // namespace corvane
