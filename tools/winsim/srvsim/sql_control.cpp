// "srvsim sql <verb>": the control verbs tests use to shape the simulated
// SQL Server. Every verb prints a JSON answer on standard output and exits 0,
// or prints its error on standard error and exits 2.
//
//   add-instance --name <n> [--edition Enterprise|Standard|Express] [--tz-minutes <m>]
//                [--stopped] [--windows-login <identity>]... [--sql-login <user>:<password>[:<language>]]...
//                [--reach <path prefix>]...
//   add-db --instance <i> --db <name> [--pages <n>] [--recovery FULL|SIMPLE|BULK_LOGGED]
//          [--folder <path> (default D:\SQLData)] [--seed <n>]
//   drop-db --instance <i> --db <name>                     (its files go; msdb keeps its history)
//   write --instance <i> --db <name> --pages <n> [--first <page>] [--at <epoch ms>] [--seed <n>]
//   set --instance <i> --db <name> [--recovery <model>] [--state <state>]
//   foreign-backup --instance <i> --db <name> --type full|diff|log --device <path> [--copy-only]
//   snapshot --instance <i> --db <name> --out <file> [--at <lsn>|<ISO-8601 UTC time>]
//            (the data file's pages as they are now, or as they were at that LSN or moment)
//   compare --instance <i> --db <name> --snapshot <file>
//   state --instance <i>
//   bak-info <file>                                        (header and SHA-256 of a .bak)

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sim_clock.h"
#include "core/sim_root.h"
#include "sql_tools.h"
#include "sql/bak_format.h"
#include "sql/host_paths.h"
#include "sql/page_store.h"
#include "sql/sql_engine.h"

namespace srvsim {

namespace {

// Turns the words after "srvsim sql" into one change to, or one look at, the stored state of a
// simulated SQL Server instance, and prints the result as JSON. sqlControl answers help requests
// itself; otherwise parse sorts the words into Args and run picks a branch by verb, reading its
// options through need, get and number. Instance state is kept by SqlInstanceStore under the
// simulation root, so a later call sees what an earlier one changed. Failures travel as exceptions
// to the single handler in sqlControl, and the JSON line is printed only once the verb has
// finished.
struct Args {
  std::multimap<std::string, std::string> values;
  std::vector<std::string> positional;
  // The fallback is for a missing key; an option given with an empty value returns that empty
  // value. For options that may be repeated use all(), since find does not promise which of
  // several equal keys it returns.
  std::string get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  std::string need(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) throw std::runtime_error("missing --" + key);
    return it->second;
  }
  // Equal keys keep their insertion order in a multimap, so the values come back in command-line
  // order.
  std::vector<std::string> all(const std::string& key) const {
    std::vector<std::string> out;
    auto [a, b] = values.equal_range(key);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
    return out;
  }
  bool has(const std::string& key) const { return values.count(key) > 0; }
  // A whole number within [min, max], or the fallback when absent.
  std::int64_t number(const std::string& key, std::int64_t fallback, std::int64_t min, std::int64_t max) const {
    // The fallback is returned without the range check, so a caller may pass one outside [min,
    // max]; "write" does so for --pages.
    if (!has(key)) return fallback;
    const std::string text = get(key);
    std::size_t used = 0;
    long long v = 0;
    try {
      // stoll stops at the first character that is not a digit and reports how many it read. "12x"
      // gives 12 with used = 2, which differs from the length 3 and is refused below.
      v = std::stoll(text, &used);
    } catch (const std::exception&) {
      // Text that is no number and a number too large for long long both throw; clearing used
      // sends them to the same message as a value out of range.
      used = 0;
    }
    if (used == 0 || used != text.size() || v < min || v > max) {
      throw std::runtime_error("--" + key + " must be a whole number from " + std::to_string(min) + " to " +
                               std::to_string(max) + " (got \"" + text + "\")");
    }
    return v;
  }
};

// 16,777,216 pages, which at 8 KiB each is 128 GiB.
constexpr std::int64_t kMaxPages = 1 << 24;
// Numbers are parsed as signed 64-bit values, so this is the largest one number() can accept. It
// also bounds --at in milliseconds.
constexpr std::int64_t kMaxSeed = std::numeric_limits<std::int64_t>::max();

// The database named by --db on the instance named by --instance, or an
// error naming the argument.
void requireDatabase(const std::filesystem::path& root, const std::string& instance, const std::string& db) {
  SqlInstanceStore store(root, instance);
  // Checked before read(), so that a mistyped instance gives an error that names --instance.
  if (!store.exists()) throw std::runtime_error("--instance: no instance \"" + instance + "\" on this host");
  if (!store.read().findDatabase(db)) {
    throw std::runtime_error("--db: no database \"" + db + "\" on instance " + instance);
  }
}

Args parse(const std::vector<std::string>& argv) {
  // Options that take no value. One missing from this list would swallow the next word: "--stopped
  // --name X" would store "--name" as the value of stopped.
  static const std::vector<std::string> kFlags = {"stopped", "copy-only"};
  Args a;
  const int argc = static_cast<int>(argv.size());
  // Starts at 1 because element 0 is the verb.
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s.rfind("--", 0) == 0) {
      const std::string key = s.substr(2);
      bool flag = false;
      for (const auto& f : kFlags) flag = flag || f == key;
      if (flag) {
        a.values.emplace(key, "1");
      } else {
        if (i + 1 >= argc) throw std::runtime_error("missing value for " + s);
        // The next word is taken as it stands, even if it begins with dashes, so a negative value
        // such as "--tz-minutes -60" works.
        a.values.emplace(key, argv[++i]);
      }
    } else {
      a.positional.push_back(s);
    }
  }
  return a;
}

int run(const winsim::SimRoot& sim, const std::string& verb, const Args& a) {
  const std::filesystem::path root = sim.dir();
  // sqlContextFor is given the address of this object, so it is declared before ctx and lives
  // until run returns. Its content is not part of the printed answer.
  Json journalExtras = Json::object();
  const SqlSimContext ctx = sqlContextFor(sim, &journalExtras);
  Json answer = Json::object();
  if (verb == "add-instance") {
    SimInstance in;
    in.name = a.need("name");
    in.edition = a.get("edition", "Standard");
    in.running = !a.has("stopped");
    // Up to 14 hours either way, that is -840 to 840 minutes.
    in.timeZoneMinutes = static_cast<int>(a.number("tz-minutes", 0, -14 * 60, 14 * 60));
    for (const std::string& w : a.all("windows-login")) in.logins.push_back(SqlLogin{w, true, "", "us_english"});
    for (const std::string& s : a.all("sql-login")) {
      // The first colon ends the user and the second ends the password; what follows is the
      // language. In "op:pw:x" the colons are at 2 and 5, so the password has 5 - 2 - 1 = 2
      // characters. Without a second colon the rest is the password and the language is
      // us_english.
      const auto c1 = s.find(':');
      if (c1 == std::string::npos) throw std::runtime_error("--sql-login wants user:password");
      const auto c2 = s.find(':', c1 + 1);
      const std::string password = s.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
      in.logins.push_back(SqlLogin{s.substr(0, c1), false, sha256Hex(password),
                                   c2 == std::string::npos ? "us_english" : s.substr(c2 + 1)});
    }
    in.reach = a.all("reach");
    SqlInstanceStore(root, in.name).create(in);
    answer["instance"] = in.name;
  } else if (verb == "add-db") {
    NewDatabase nd;
    nd.name = a.need("db");
    nd.pages = a.number("pages", 128, 1, kMaxPages);
    nd.recoveryModel = a.get("recovery", "FULL");
    // D:\SQLData is where the fixture's databases live and what its
    // instances' service reaches.
    nd.folder = a.get("folder", "D:\\SQLData");
    nd.seed = static_cast<std::uint64_t>(a.number("seed", 1, 0, kMaxSeed));
    // requireDatabase does not fit here, because the database does not exist yet; just the
    // instance is checked.
    if (!SqlInstanceStore(root, a.get("instance", "MSSQLSERVER")).exists()) {
      throw std::runtime_error("--instance: no instance \"" + a.get("instance", "MSSQLSERVER") + "\" on this host");
    }
    addDatabase(ctx, a.get("instance", "MSSQLSERVER"), nd);
    answer["db"] = nd.name;
  } else if (verb == "drop-db") {
    requireDatabase(root, a.get("instance", "MSSQLSERVER"), a.need("db"));
    dropDatabase(ctx, a.get("instance", "MSSQLSERVER"), a.need("db"));
    answer["dropped"] = a.need("db");
  } else if (verb == "write") {
    PageWrite w;
    w.database = a.need("db");
    // Called for its error alone: without --pages, number() below would return its fallback 0
    // unchecked and the write would have no page count.
    a.need("pages");
    w.count = a.number("pages", 0, 1, kMaxPages);
    w.first = a.number("first", 0, 0, kMaxPages);
    w.seed = static_cast<std::uint64_t>(a.number("seed", 7, 0, kMaxSeed));
    if (a.has("at")) {
      // Epoch milliseconds, or an ISO-8601 UTC time.
      const std::string at = a.get("at");
      // Digits alone are milliseconds; a dash, colon or letter sends the text to the ISO parser.
      // Going through number() also refuses a digit string too long for 64 bits.
      w.at = at.find_first_not_of("0123456789") == std::string::npos
                 ? SimTime(std::chrono::milliseconds(a.number("at", 0, 0, kMaxSeed)))
                 : winsim::parseIsoTime(at);
    }
    requireDatabase(root, a.get("instance", "MSSQLSERVER"), w.database);
    const auto [first, last] = writePages(ctx, a.get("instance", "MSSQLSERVER"), w);
    answer["first_lsn"] = first;
    answer["last_lsn"] = last;
  } else if (verb == "set") {
    requireDatabase(root, a.get("instance", "MSSQLSERVER"), a.need("db"));
    SqlInstanceStore(root, a.get("instance", "MSSQLSERVER")).update([&](SimInstance& in) {
      // Looked up again because requireDatabase worked on its own copy of the state. The pointer
      // refers into in, so it must not be kept beyond this callback.
      SimDatabase* db = in.findDatabase(a.need("db"));
      if (!db) throw std::runtime_error("no database " + a.need("db"));
      // The two options are independent, and one that is absent leaves its field as it was.
      if (a.has("recovery")) db->recoveryModel = a.get("recovery");
      if (a.has("state")) db->state = a.get("state");
    });
  } else if (verb == "foreign-backup") {
    const std::string type = a.need("type");
    if (type != "full" && type != "diff" && type != "log") {
      throw std::runtime_error("--type must be full, diff or log (got \"" + type + "\")");
    }
    requireDatabase(root, a.get("instance", "MSSQLSERVER"), a.need("db"));
    const char t = type == "log" ? 'L' : (type == "diff" ? 'I' : 'D');
    const BackupHistoryRow row = foreignBackup(ctx, a.get("instance", "MSSQLSERVER"), a.need("db"), t,
                                               a.need("device"), a.has("copy-only"));
    answer = Json{{"type", std::string(1, row.type)}, {"first_lsn", row.firstLsn}, {"last_lsn", row.lastLsn}};
  } else if (verb == "snapshot" || verb == "compare") {
    requireDatabase(root, a.get("instance", "MSSQLSERVER"), a.need("db"));
    // Checked up front so that a wrong path is reported as a bad --snapshot argument and not as a
    // failure while hashing.
    if (verb == "compare" && !std::filesystem::is_regular_file(a.need("snapshot"))) {
      throw std::runtime_error("--snapshot: no file \"" + a.need("snapshot") + "\"");
    }
    const SimInstance in = SqlInstanceStore(root, a.get("instance", "MSSQLSERVER")).read();
    const SimDatabase* db = in.findDatabase(a.need("db"));
    if (!db) throw std::runtime_error("no database " + a.need("db"));
    const auto dataPath = mapHostPath(root, db->dataFile()->physical);
    if (verb == "snapshot" && a.has("at")) {
      const std::string at = a.get("at");
      // Digits alone mean an LSN here, whereas the same text given to --at of "write" means
      // milliseconds. A moment must therefore be written in ISO form.
      const bool isLsn = at.find_first_not_of("0123456789") == std::string::npos;
      // Exactly one of the two points is set, depending on the form of --at.
      snapshotAt(ctx, in.name, db->name, isLsn ? std::optional<std::uint64_t>(std::stoull(at)) : std::nullopt,
                 isLsn ? std::nullopt : std::optional<SimTime>(winsim::parseIsoTime(at)), a.need("out"));
      answer["at"] = at;
    } else if (verb == "snapshot") {
      // Without --at the live data file is copied as it is, replacing an earlier snapshot at that
      // path. The LSN in the answer comes from the state read above.
      std::filesystem::copy_file(dataPath, a.need("out"), std::filesystem::copy_options::overwrite_existing);
      answer["lsn"] = db->lsn;
    } else {
      // A difference is a normal answer, {"equal": false} with exit code 0; scripts have to read
      // the JSON and not the exit code.
      answer["equal"] = sha256File(dataPath) == sha256File(a.need("snapshot"));
    }
  } else if (verb == "state") {
    answer = toJson(SqlInstanceStore(root, a.get("instance", "MSSQLSERVER")).read());
  } else if (verb == "bak-info") {
    if (a.positional.size() != 1) throw std::runtime_error("bak-info <file>");
    // The path is used as given, without mapHostPath, so it names a file on the real machine and
    // not a Windows device path.
    const BakContents c = readBak(a.positional[0]);
    answer = Json{{"header", c.header}, {"sha256", c.sha256}};
  } else {
    throw std::runtime_error("unknown verb \"" + verb + "\" (srvsim --help lists them)");
  }
  std::printf("%s\n", answer.dump().c_str());
  return 0;
}

}  // namespace

const char* sqlControlHelp() {
  return "SQL Server verbs (srvsim sql <verb>; --instance defaults to MSSQLSERVER; each prints a JSON answer):\n"
         "  add-instance --name <n> [--edition Enterprise|Standard|Express] [--tz-minutes <m>] [--stopped]\n"
         "               [--windows-login <identity>]... [--sql-login <user>:<password>[:<language>]]...\n"
         "               [--reach <path prefix>]...\n"
         "  add-db --db <name> [--instance <i>] [--pages <n>] [--recovery FULL|SIMPLE|BULK_LOGGED]\n"
         "         [--folder <path>] [--seed <n>]   n 8 KiB pages (default 128) in --folder (default D:\\SQLData)\n"
         "  drop-db --db <name>              DROP DATABASE: its files go, msdb keeps its history\n"
         "  write --db <name> --pages <n> [--first <page>] [--at <epoch ms>|<ISO-8601 UTC>] [--seed <n>]\n"
         "                                   changes n pages; prints the LSNs the change took\n"
         "  set --db <name> [--recovery <model>] [--state <state>]\n"
         "  foreign-backup --db <name> --type full|diff|log --device <path> [--copy-only]\n"
         "                                   a backup taken outside the agent (a gap, a moved base)\n"
         "  snapshot --db <name> --out <file> [--at <lsn>|<ISO-8601 UTC time>]\n"
         "                                   the data file's pages now, or as they were then\n"
         "  compare --db <name> --snapshot <file>          {\"equal\": true|false}\n"
         "  state                            the instance: databases, LSNs, backup history\n"
         "  bak-info <file>                  header and SHA-256 of a .bak\n"
         "Knobs (winsim knob NAME --params '{...}'): sql_answer, sql_delay_ms, sql_waits_for,\n"
         "  sql_stats_delay_ms, sql_fail_backup_at_percent, sql_no_history_row, sql_compression_one_block,\n"
         "  sql_bak_from, sql_stdin_block\n";
}

int sqlControl(const winsim::SimRoot& root, const std::vector<std::string>& args) {
  // Help that was asked for goes to standard output with exit 0. A call without a verb gets the
  // same text on standard error and exit 2, which keeps standard output free for JSON.
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(sqlControlHelp(), args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  try {
    // parse runs inside the try as well, so an option without its value is reported in the same
    // form as an error from a verb.
    return run(root, args[0], parse(args));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "srvsim sql %s: %s\n", args[0].c_str(), e.what());
    return 2;
  }
}

}  // namespace srvsim
