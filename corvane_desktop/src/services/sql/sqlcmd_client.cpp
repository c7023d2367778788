/*
 * Runs queries through the sqlcmd program and turns its printed text into rows and database names.
 * SqlcmdClient::run finds the program, builds the arguments and a cleaned environment, starts the
 * child, logs the call and throws on any failure, so a returned text means exit code 0.
 * listUserDatabases passes that text through sqlcmdRows and decodes each row. The switches set in
 * sqlcmdArguments fix the output format the row readers count on, so they have to change together.
 */
#include "services/sql/sqlcmd_client.h"

#include <chrono>
#include <cstdlib>

#include "common/bytes.h"
#include "common/errors.h"
#include "services/sql/sql_names.h"
#include "services/sql/sql_statements.h"
#include "winhost/windows_tools.h"

// Declared outside the namespace, because inside it the name would mean a different variable from
// the C library's.
extern char** environ;

namespace corvane {

SqlAuth SqlAuth::windows() {
  SqlAuth a;
  a.mode_ = "windows";
  return a;
}

SqlAuth SqlAuth::sqlLogin(std::string userName, std::string password) {
  SqlAuth a;
  a.mode_ = "sql";
  a.userName_ = std::move(userName);
  a.password_ = std::move(password);
  return a;
}

// A std::string frees its memory without clearing it, so the password is overwritten while the
// buffer is still owned. An empty one has nothing to wipe.
SqlAuth::~SqlAuth() {
  if (password_ && !password_->empty()) secureZero(password_->data(), password_->size());
}

// The password is left out on purpose, as a command line can be seen in process lists; run hands
// it over in SQLCMDPASSWORD.
std::vector<std::string> SqlAuth::toSqlcmdArgs() const {
  if (mode_ == "sql") return {"-U", userName_.value_or("")};
  return {"-E"};
}

std::vector<std::string> sqlcmdArguments(const std::string& target, const SqlAuth& auth, const std::string& query) {
  std::vector<std::string> args{"-S", target};
  for (std::string& a : auth.toSqlcmdArgs()) args.push_back(std::move(a));
  // -x turns off variable substitution, so a database named "$(PATH)" stays as it is. -b turns a
  // SQL error into a non-zero exit code, which run relies on. -h -1 drops the headings, -W the
  // padding, and -s sets the bar that parseBackupHistoryRow splits at. The query has to follow -Q
  // directly.
  for (const char* a : {"-x", "-f", "65001", "-b", "-h", "-1", "-W", "-s", "|", "-Q"}) args.emplace_back(a);
  args.push_back(query);
  return args;
}

std::vector<std::string> redactSqlcmdArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    // Tests the untouched args and not out, so a masked value cannot hide a later switch: "-P",
    // "-P", "x" has both following values masked.
    if (args[i] == "-P" || args[i] == "--password") out[i + 1] = "***";
  }
  return out;
}

namespace {

std::string trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return s.substr(a, b - a);
}

// The steady clock keeps durations right even if the system time is changed during a call.
std::int64_t millisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// "sqlcmd" on the absolute entries of PATH, as the file the system would start.
std::optional<std::string> findOnSearchPath(const HostFs& hostFs) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  const std::string value = path;
  // A Windows entry such as "C:\Tools" holds a colon itself, so a semicolon anywhere in the list
  // decides for the Windows separator.
  const char sep = value.find(';') != std::string::npos ? ';' : ':';
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t end = value.find(sep, start);
    const std::string entry = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const bool absolute = HostFs::isWindowsPath(entry) || (!entry.empty() && entry[0] == '/');
    if (absolute) {
      const char slash = HostFs::isWindowsPath(entry) ? '\\' : '/';
      const std::string base = entry.back() == slash ? entry : entry + slash;
      for (const char* name : {"sqlcmd", "sqlcmd.exe", "SQLCMD.EXE"}) {
        const std::string candidate = base + name;
        std::error_code ec;
        const auto mapped = hostFs.map(candidate);
        // The test looks at the mapped file, but the unmapped path is returned, in the same form
        // as the fixed paths. An error while testing counts as not found.
        if (std::filesystem::is_regular_file(mapped, ec)) return candidate;
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> sqlcmdRows(const std::string& output) {
  std::vector<std::string> rows;
  std::size_t start = 0;
  while (start <= output.size()) {
    const std::size_t nl = output.find('\n', start);
    const std::string line = trim(output.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    // Skips blank lines and notices such as "(3 rows affected)". A data row that starts with "("
    // and ends with ")" would be dropped too, so queries must not return such text bare.
    if (!line.empty() && !(line.front() == '(' && line.back() == ')')) rows.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return rows;
}

// sqlcmd takes defaults from variables such as SQLCMDSERVER, so run removes them from the child.
// The prefix is compared in upper case, but the name is returned as written so that it can be
// unset.
std::vector<std::string> inheritedSqlcmdVariables() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    std::string upper;
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.rfind("SQLCMD", 0) == 0 || upper.rfind("OSQL", 0) == 0) names.push_back(name);
  }
  return names;
}

SqlcmdClient::SqlcmdClient(ProcessRunner& processes, HostFs hostFs)
    : processes_(processes), hostFs_(std::move(hostFs)) {}

std::string SqlcmdClient::resolveSqlcmd_(RunLogger& log) {
  // The first outcome holds for the life of the client, the bare name included, so a sqlcmd
  // installed later is found only by a new client.
  if (resolved_) return *resolved_;
  for (const char* path : windows_tools::kSqlcmdPaths) {
    bool found = false;
    try {
      found = hostFs_.exists(path);
    } catch (const std::exception&) {
      found = false;  // an error while testing counts as absence
    }
    if (found) {
      resolved_ = path;
      log.info(std::string("sqlcmd resolved=") + path);
      return *resolved_;
    }
  }
  log.info("sqlcmd not found at known paths, falling back to PATH lookup");
  // Resolved here, over absolute entries only, so the child is started by
  // its full path and never from the current folder.
  if (std::optional<std::string> found = findOnSearchPath(hostFs_)) {
    log.info("sqlcmd resolved=" + *found + " (search path)");
    resolved_ = *found;
  } else {
    resolved_ = "sqlcmd";
  }
  return *resolved_;
}

std::string SqlcmdClient::run(const SqlAuth& auth, const std::string& target, RunLogger& log,
                              const std::string& query) {
  const std::string exe = resolveSqlcmd_(log);
  ProcessRequest request;
  request.program = exe;
  request.args = sqlcmdArguments(target, auth, query);
  request.envUnset = inheritedSqlcmdVariables();
  // An inherited SQLCMDPASSWORD is also in envUnset, so the value set here has to win over the
  // removal.
  if (auth.mode() == "sql" && auth.password()) request.envSet["SQLCMDPASSWORD"] = *auth.password();
  const std::vector<std::string> logged = redactSqlcmdArgs(request.args);

  const auto t0 = std::chrono::steady_clock::now();
  ProcessResult result;
  try {
    // A start can fail in two ways, by an exception or by a startError in the result. Both are
    // logged without an exit code, and the exception goes on unchanged.
    result = processes_.run(request);
  } catch (const std::exception& e) {
    log.cmd(exe, logged, RunLogCmdDetails{.durationMs = millisSince(t0), .stderrText = std::string(e.what())});
    log.error(std::string("sqlcmd threw: ") + e.what());
    throw;
  }
  if (!result.started()) {
    log.cmd(exe, logged, RunLogCmdDetails{.durationMs = millisSince(t0), .stderrText = *result.startError});
    log.error("sqlcmd threw: " + *result.startError);
    throw StateError(*result.startError);
  }
  log.cmd(exe, logged,
          RunLogCmdDetails{.exitCode = result.exitCode,
                           .durationMs = millisSince(t0),
                           .stdoutSnippet = result.out,
                           .stderrText = result.err});
  if (result.exitCode != 0) {
    // sqlcmd prints server messages to standard output by default, so that text is used when
    // standard error is empty.
    throw StateError("sqlcmd exit=" + std::to_string(result.exitCode) + ": " +
                     (result.err.empty() ? trim(result.out) : trim(result.err)));
  }
  return trim(result.out);
}

std::vector<std::string> listUserDatabases(SqlcmdClient& client, const SqlAuth& auth, const std::string& target,
                                           RunLogger& log) {
  const std::string out = client.run(auth, target, log, kEnumerateUserDatabasesQuery);
  std::vector<std::string> names;
  // Names arrive as the hex of their UTF-16 bytes, so no character in them can break the row
  // format: "Sales" comes as 530061006C0065007300. A row that cannot be decoded is logged and left
  // out, and the rest are still returned.
  for (const std::string& row : sqlcmdRows(out)) {
    if (std::optional<std::string> name = decodeUtf16Hex(row)) names.push_back(*name);
    else log.error("enumeration row is not a hex name, skipped: " + row);
  }
  return names;
}

}  // namespace corvane
