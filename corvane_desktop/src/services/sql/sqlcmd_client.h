#pragma once
// Every conversation with SQL Server: one sqlcmd child process per
// statement, started directly (no shell) through the ProcessRunner seam.
//
// The executable is the first of the four fixed SQLCMD.EXE paths that
// exists, else "sqlcmd" found on the absolute entries of the search path
// (never the current folder) and run by its absolute path; the lookup is
// done once per client and logged. Arguments:
//
//   -S <target> (-E | -U <login>) -x -f 65001 -b -h -1 -W -s | -Q <statement>
//
// "-x" keeps sqlcmd from rewriting "$(...)" inside the statement from the
// environment, "-f 65001" makes it write UTF-8 instead of the console code
// page. The child gets a null standard input (a login prompt fails instead
// of hanging), an environment without the inherited SQLCMD* and OSQL*
// variables (a SQLCMDINI startup script, a preset server or user), and a SQL
// login's password as SQLCMDPASSWORD in that child's environment only: never
// on the command line, in the run log or in an error text.
//
// A client serves one run, on one thread; each statement waits for its
// child without a time-out (a BACKUP may run for hours).

#include <optional>
#include <string>
#include <vector>

#include "runtime/run_log.h"
#include "winhost/host_fs.h"
#include "winhost/process_runner.h"

namespace corvane {

// How sqlcmd logs in. The password lives in memory for the run only and is
// overwritten when the value is dropped.
class SqlAuth {
 public:
  static SqlAuth windows();
  static SqlAuth sqlLogin(std::string userName, std::string password);
  SqlAuth(const SqlAuth&) = default;
  SqlAuth& operator=(const SqlAuth&) = default;
  ~SqlAuth();

  const std::string& mode() const { return mode_; }  // "windows" or "sql"
  const std::optional<std::string>& userName() const { return userName_; }
  const std::optional<std::string>& password() const { return password_; }

  // "-E", or "-U" and the login name; never the password.
  std::vector<std::string> toSqlcmdArgs() const;

 private:
  SqlAuth() = default;
  std::string mode_;
  std::optional<std::string> userName_;
  std::optional<std::string> password_;
};

// The whole argument list of one statement (see the header comment).
std::vector<std::string> sqlcmdArguments(const std::string& target, const SqlAuth& auth, const std::string& query);

// A copy for the log: every argument after "-P" or "--password" is "***"
// (the last element is never taken as an option).
std::vector<std::string> redactSqlcmdArgs(const std::vector<std::string>& args);

// The rows of sqlcmd's output: split on "\n", trimmed, without empty lines
// and without lines that begin with "(" and end with ")".
std::vector<std::string> sqlcmdRows(const std::string& output);

// The names of the current environment's SQLCMD* and OSQL* variables.
std::vector<std::string> inheritedSqlcmdVariables();

class SqlcmdClient {
 public:
  SqlcmdClient(ProcessRunner& processes, HostFs hostFs = HostFs());

  // Runs one statement and returns its standard output, trimmed. Raises the
  // start error when sqlcmd cannot be started (after logging "sqlcmd threw:
  // <error>"), and StateError "sqlcmd exit=<code>: <stderr, else stdout>"
  // for a non-zero exit. Every call is logged as a CMD entry with the
  // redacted arguments, exit code, duration and both outputs.
  std::string run(const SqlAuth& auth, const std::string& target, RunLogger& log, const std::string& query);

  // The executable this client runs (looked up on first use).
  std::string executable(RunLogger& log) { return resolveSqlcmd_(log); }

 private:
  std::string resolveSqlcmd_(RunLogger& log);

  ProcessRunner& processes_;
  HostFs hostFs_;
  std::optional<std::string> resolved_;
};

// The names of the instance's online user databases (database_id above 4), in
// name order: what a backup of "all user databases" takes and what the
// wizard offers to pick. Raises what SqlcmdClient::run raises; a row that is
// not a hex-coded name is logged as an error and skipped.
std::vector<std::string> listUserDatabases(SqlcmdClient& client, const SqlAuth& auth, const std::string& target,
                                           RunLogger& log);

}  // namespace corvane
