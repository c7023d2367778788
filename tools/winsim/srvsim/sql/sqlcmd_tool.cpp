/*
 * Runs one simulated sqlcmd call, from arguments, environment and stdin to output text, an exit
 * code and a journal of what happened. runSqlcmd parses the arguments, resolves the server to an
 * instance on this computer, checks the login, then runs the startup script and the query through
 * one session. Printer collects results and errors from both, and the text is encoded for the
 * output code page once the query has run. A usage, connection or login failure returns at once
 * with exit code 1, before any SQL runs.
 */
#include "sql/sqlcmd_tool.h"

#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "sql/bak_format.h"

namespace srvsim {

// The text stays as it is for 65001, which is UTF-8, and also when iconv does not know the code
// page; the caller is not told of the second case.
std::string encodeForCodePage(const std::string& utf8, int codePage) {
  if (codePage == 65001) return utf8;
  const std::string name = "CP" + std::to_string(codePage);
  iconv_t cd = iconv_open(name.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    // One character at a time, so an unmappable one becomes "?".
    std::size_t len = 1;
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the length: é is C3 A9, so len is 2 and code page 1252 gets the single
    // byte E9. The min below keeps a sequence cut off at the end of the text from being read past
    // it; such a sequence fails to convert and becomes "?".
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    len = std::min(len, utf8.size() - i);
    char in[4];
    std::copy(utf8.begin() + static_cast<std::ptrdiff_t>(i), utf8.begin() + static_cast<std::ptrdiff_t>(i + len), in);
    char buf[8];
    char* inPtr = in;
    std::size_t inLeft = len;
    char* outPtr = buf;
    std::size_t outLeft = sizeof buf;
    if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
      out += '?';
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      out.append(buf, sizeof buf - outLeft);
    }
    i += len;
  }
  iconv_close(cd);
  return out;
}

namespace {

struct Options {
  std::optional<std::string> server;
  bool trusted = false;
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool noVariables = false;  // -x
  bool noStartup = false;    // -X
  std::optional<std::string> codePage;
  bool failOnError = false;  // -b
  std::optional<int> headers;
  bool trimBlanks = false;  // -W
  std::string separator = " ";
  std::optional<std::string> query;  // -Q (or -q)
  std::map<std::string, std::string> vars;
  bool errorsToStderr = false;  // -r1
};

struct UsageError {
  std::string text;
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Options parseArgs(const std::vector<std::string>& args) {
  Options o;
  const std::string withValue = "SUPfhsQqvdtlr";
  const std::string flags = "ExXbWNC";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || (a[0] != '-' && a[0] != '/')) throw UsageError{"Sqlcmd: '" + a + "': Unexpected argument. Enter '-?' for help."};
    const char opt = a[1];
    std::string value;
    const bool takesValue = withValue.find(opt) != std::string::npos;
    if (!takesValue && flags.find(opt) == std::string::npos) {
      throw UsageError{"Sqlcmd: '" + a + "': Unknown Option. Enter '-?' for help."};
    }
    // -r takes a value only when it is attached, as in -r1. In "-r 1" the 1 is left over and
    // raises the unexpected argument error.
    if (takesValue && opt != 'r') {
      if (a.size() > 2) {
        value = a.substr(2);
      } else {
        if (i + 1 >= args.size()) throw UsageError{"Sqlcmd: '-" + std::string(1, opt) + "': Missing argument. Enter '-?' for help."};
        // The next argument is taken even if it begins with "-", which lets "-h -1" work.
        value = args[++i];
      }
    }
    switch (opt) {
      case 'S': o.server = value; break;
      case 'E': o.trusted = true; break;
      case 'U': o.user = value; break;
      case 'P': o.password = value; break;
      case 'x': o.noVariables = true; break;
      case 'X': o.noStartup = true; break;
      case 'f': o.codePage = value; break;
      case 'b': o.failOnError = true; break;
      case 'h': o.headers = std::atoi(value.c_str()); break;
      case 'W': o.trimBlanks = true; break;
      case 's': o.separator = value; break;
      case 'Q':
      case 'q': o.query = value; break;
      case 'v': {
        // -v takes name=value pairs up to the next option.
        std::vector<std::string> pairs{value};
        while (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-') pairs.push_back(args[++i]);
        // Splits at the first "=", so x=a=b sets X to a=b. Names are stored in upper case because
        // substitute looks them up that way.
        for (const std::string& p : pairs) {
          const auto eq = p.find('=');
          if (eq == std::string::npos) throw UsageError{"Sqlcmd: '-v " + p + "': Invalid argument. Enter '-?' for help."};
          o.vars[upper(p.substr(0, eq))] = p.substr(eq + 1);
        }
        break;
      }
      case 'r':
        o.errorsToStderr = a.size() == 2 || a.substr(2) == "1";
        break;
      default: break;  // -d -t -l -N -C: accepted, no effect here
    }
  }
  return o;
}

// The first usable part wins. In "i:1252,o:65001" the first part has a colon but no o:, so it is
// passed over and the second gives 65001. With "i:1252" alone the console's code page is used.
int outputCodePage(const std::optional<std::string>& f, int console) {
  if (!f) return console;
  // "65001", "o:65001", "i:1252,o:65001"
  std::string v = *f;
  for (std::size_t start = 0; start <= v.size();) {
    const std::size_t comma = v.find(',', start);
    std::string part = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (part.rfind("o:", 0) == 0 || part.rfind("O:", 0) == 0) return std::atoi(part.c_str() + 2);
    if (part.find(':') == std::string::npos && !part.empty()) return std::atoi(part.c_str());
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return console;
}

// Names are compared without regard to case, as Windows does for environment variables; a direct
// map lookup for PATH would miss Path.
std::optional<std::string> envValue(const std::map<std::string, std::string>& env, const std::string& name) {
  for (const auto& [k, v] : env) {
    if (upper(k) == upper(name)) return v;
  }
  return std::nullopt;
}

// $(name) from -v, then the environment; the first undefined name is returned.
std::optional<std::string> substitute(std::string& text, const Options& o,
                                      const std::map<std::string, std::string>& env) {
  // The result is built apart and stored in text only on success, so an undefined name leaves the
  // caller's query unchanged. Inserted values are not scanned again: a value that holds $(b) is
  // copied as it stands.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "$(") == 0) {
      const std::size_t close = text.find(')', i + 2);
      if (close != std::string::npos) {
        const std::string name = text.substr(i + 2, close - i - 2);
        std::optional<std::string> value;
        if (auto it = o.vars.find(upper(name)); it != o.vars.end()) value = it->second;
        if (!value) value = envValue(env, name);
        if (!value) return name;
        out += *value;
        i = close + 1;
        continue;
      }
    }
    out += text[i++];
  }
  text = out;
  return std::nullopt;
}

// Formats what the session reports into two buffers and remembers whether an error above level 10
// occurred. It holds a reference to the options, which must outlive it. One Printer serves both
// the startup script and the query, so their output and failures add up.
class Printer : public SqlOutputSink {
 public:
  Printer(const Options& o, std::string server) : o_(o), server_(std::move(server)) {}
  void resultSet(const ResultSet& rs, bool nocount) override {
    // Only -h -1 drops the names and dashes; with other numbers they are printed once per result
    // set.
    const bool headers = !(o_.headers && *o_.headers == -1);
    if (headers) {
      line(join(rs, rs.columns, false));
      std::vector<std::optional<std::string>> dashes;
      for (std::size_t c = 0; c < rs.columns.size(); ++c) {
        dashes.push_back(std::string(o_.trimBlanks ? std::max<std::size_t>(rs.columns[c].size(), 1)
                                                   : static_cast<std::size_t>(rs.widths[c]),
                                     '-'));
      }
      line(join(rs, dashes, true));
    }
    for (const auto& row : rs.rows) line(join(rs, row, false));
    if (!nocount) {
      line("");
      line("(" + std::to_string(rs.rows.size()) + (rs.rows.size() == 1 ? " row affected)" : " rows affected)"));
    }
  }
  void message(const std::string& text) override { line(text); }
  void error(const SqlError& e) override {
    std::string& target = o_.errorsToStderr ? err : out;
    target += "Msg " + std::to_string(e.number) + ", Level " + std::to_string(e.level) + ", State " +
              std::to_string(e.state) + ", Server " + server_ + ", Line 1\r\n" + e.what() + "\r\n";
    // SQL Server treats levels up to 10 as informational, so those are printed but do not count as
    // failures.
    if (e.level > 10) failed = true;
  }
  std::string out;
  std::string err;
  bool failed = false;

 private:
  void line(const std::string& text) { out += text + "\r\n"; }
  std::string join(const ResultSet& rs, const std::vector<std::string>& cols, bool) {
    std::vector<std::optional<std::string>> v(cols.begin(), cols.end());
    return join(rs, v, false);
  }
  // A null is printed as NULL. With -W trailing blanks are cut; otherwise short values are padded
  // to the column width and longer ones are left whole. At width 5, "ab" gets three blanks.
  std::string join(const ResultSet& rs, const std::vector<std::optional<std::string>>& cols, bool) {
    std::string s;
    for (std::size_t c = 0; c < cols.size(); ++c) {
      if (c > 0) s += o_.separator;
      std::string v = cols[c].value_or("NULL");
      if (o_.trimBlanks) {
        while (!v.empty() && v.back() == ' ') v.pop_back();
      } else if (c < rs.widths.size() && v.size() < static_cast<std::size_t>(rs.widths[c])) {
        v.append(static_cast<std::size_t>(rs.widths[c]) - v.size(), ' ');
      }
      s += v;
    }
    return s;
  }
  const Options& o_;
  std::string server_;
};

// An interrupted read is retried. Another read error ends the loop just as the end of input does,
// and what was read so far is returned.
std::string readAll(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// Reads one byte per call so that nothing after the newline is consumed: a query that follows the
// password on the same stdin is still there for readAll.
std::string readLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

constexpr const char* kConnectionError =
    "Sqlcmd: Error: Microsoft ODBC Driver 17 for SQL Server : Login timeout expired.\r\n"
    "Sqlcmd: Error: Microsoft ODBC Driver 17 for SQL Server : A network-related or instance-specific error has "
    "occurred while establishing a connection to SQL Server. Server is not found or not accessible. Check if "
    "instance name is correct and if SQL Server is configured to allow remote connections. For more information "
    "see SQL Server Books Online..\r\n";

}  // namespace

SqlcmdOutcome runSqlcmd(const SqlSimContext& context, const SqlcmdHost& host, const SqlcmdCall& call) {
  SqlcmdOutcome outcome;
  Json& journal = outcome.journal;
  Options o;
  try {
    o = parseArgs(call.args);
  } catch (const UsageError& e) {
    outcome.out = e.text + "\r\n";
    outcome.exitCode = 1;
    journal["result"] = "usage_error";
    return outcome;
  }
  // Only the use of -P is noted; the password itself is not written to the journal.
  if (o.password) journal["flag_P"] = true;
  const int codePage = outputCodePage(o.codePage, host.consoleCodePage);
  journal["output_code_page"] = codePage;
  // Waits until stdin is closed and drops what it held, so a later password or query read finds
  // nothing more there.
  if (call.stdinBlockKnob) {
    readAll(call.stdinFd);
    journal["stdin_waited"] = true;
  }

  // The server: this computer, and an instance of it that is running.
  std::string server = o.server.value_or(envValue(call.env, "SQLCMDSERVER").value_or("(local)"));
  std::string target = server;
  if (target.rfind("tcp:", 0) == 0 || target.rfind("TCP:", 0) == 0) target = target.substr(4);
  // The port goes before the name is split at the backslash: tcp:.\SALES,1433 becomes host "." and
  // instance SALES. In the other order the instance would be "SALES,1433".
  if (const auto comma = target.find(','); comma != std::string::npos) target = target.substr(0, comma);
  std::string hostPart = target, instance = "MSSQLSERVER";
  if (const auto slash = target.find('\\'); slash != std::string::npos) {
    hostPart = target.substr(0, slash);
    instance = target.substr(slash + 1);
  }
  const bool thisComputer = equalsIgnoreCase(hostPart, host.computerName) || hostPart == "." ||
                            equalsIgnoreCase(hostPart, "(local)") || equalsIgnoreCase(hostPart, "localhost");
  SqlInstanceStore store(context.hostRoot, instance);
  std::optional<SimInstance> state;
  // The store is consulted only when the host part names this computer. Another host, an unknown
  // instance and a stopped one all end in the same connection error.
  if (thisComputer && store.exists()) state = store.read();
  if (!state || !state->running) {
    outcome.out = kConnectionError;
    outcome.exitCode = 1;
    journal["result"] = "connection_error";
    return outcome;
  }
  instance = state->name;
  const std::string serverName =
      equalsIgnoreCase(instance, "MSSQLSERVER") ? host.computerName : host.computerName + "\\" + instance;

  // The login.
  std::string login;
  auto loginFailed = [&](const std::string& who) {
    outcome.out += "Msg 18456, Level 14, State 1, Server " + serverName + ", Line 1\r\nLogin failed for user '" +
                   who + "'.\r\n";
    outcome.exitCode = 1;
    journal["result"] = "login_failed";
  };
  // -E wins over -U when both are given. The password comes from -P, then SQLCMDPASSWORD, then a
  // prompt answered on stdin.
  if (o.user && !o.trusted) {
    std::optional<std::string> password = o.password;
    if (!password) password = envValue(call.env, "SQLCMDPASSWORD");
    if (!password) {
      outcome.out += "Password: ";
      password = readLine(call.stdinFd);
      journal["password_prompt"] = true;
    }
    const SqlLogin* l = state->findLogin(*o.user);
    // An unknown name, a Windows login and a wrong password give the same message, so the output
    // does not tell them apart.
    if (!l || l->windows || l->passwordSha256 != sha256Hex(*password)) {
      loginFailed(*o.user);
      return outcome;
    }
    login = l->name;
  } else {
    const SqlLogin* l = state->findLogin(host.userIdentity);
    if (!l || !l->windows) {
      loginFailed(host.userIdentity);
      return outcome;
    }
    login = l->name;
  }
  journal["login"] = login;

  SqlSession session(context, instance, login);
  Printer printer(o, serverName);
  bool ok = true;
  // The startup script runs in the same session ahead of the query unless -X is given. A file that
  // cannot be opened leaves the script empty and is passed over without a message, though its path
  // is already in the journal.
  if (auto ini = envValue(call.env, "SQLCMDINI"); ini && !o.noStartup) {
    journal["sqlcmdini"] = *ini;
    std::string script;
    if (FILE* f = std::fopen(ini->c_str(), "rb")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) script.append(buf, n);
      std::fclose(f);
    }
    if (!script.empty()) ok = session.runBatch(script, printer);
  }

  std::string query = o.query ? *o.query : readAll(call.stdinFd);
  if (!o.noVariables) {
    // An undefined variable stops the query before any of it runs, but the startup script's output
    // still comes first.
    if (auto missing = substitute(query, o, call.env)) {
      outcome.out = encodeForCodePage(printer.out + "'" + *missing + "' scripting variable not defined.\r\n", codePage);
      outcome.exitCode = 1;
      journal["result"] = "variable_not_defined";
      return outcome;
    }
  }
  // Parsing here serves only the journal. On an error no shape names are recorded, and the query
  // still goes to runBatch below.
  try {
    Json shapes = Json::array();
    for (const SqlStatement& s : parseSqlBatch(query)) shapes.push_back(statementShapeName(s));
    journal["statements"] = shapes;
  } catch (const SqlError&) {
    journal["unrecognised"] = true;
  }
  ok = session.runBatch(query, printer) && ok;
  outcome.out = encodeForCodePage(printer.out, codePage);
  outcome.err = encodeForCodePage(printer.err, codePage);
  // Only -b turns a SQL error into exit code 1; without it the code is 0 while the journal says
  // sql_error. An error in the startup script counts too.
  outcome.exitCode = (o.failOnError && printer.failed) ? 1 : 0;
  journal["result"] = printer.failed ? "sql_error" : "ok";
  return outcome;
}

}  // namespace srvsim
