// "srvsim sql <verb>": the control verbs tests use to shape the simulated
// SQL Server. Every verb prints a JSON answer on standard output and exits 0,
// or prints its error on standard error and exits 2.
//
//   add-instance --name <n> [--edition Enterprise|Standard|Express] [--tz-minutes <m>]
//                [--stopped] [--windows-login <identity>]... [--sql-login <user>:<password>[:<language>]]...
//                [--reach <path prefix>]...
//   add-db --instance <i> --db <name> [--pages <n>] [--recovery FULL|SIMPLE|BULK_LOGGED]
//          [--folder <path>] [--seed <n>]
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

struct Args {
  std::multimap<std::string, std::string> values;
  std::vector<std::string> positional;
  std::string get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  std::string need(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) throw std::runtime_error("missing --" + key);
    return it->second;
  }
  std::vector<std::string> all(const std::string& key) const {
    std::vector<std::string> out;
    auto [a, b] = values.equal_range(key);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
    return out;
  }
  bool has(const std::string& key) const { return values.count(key) > 0; }
};

Args parse(const std::vector<std::string>& argv) {
  static const std::vector<std::string> kFlags = {"stopped", "copy-only"};
  Args a;
  const int argc = static_cast<int>(argv.size());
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
  Json journalExtras = Json::object();
  const SqlSimContext ctx = sqlContextFor(sim, &journalExtras);
  Json answer = Json::object();
  if (verb == "add-instance") {
    SimInstance in;
    in.name = a.need("name");
    in.edition = a.get("edition", "Standard");
    in.running = !a.has("stopped");
    in.timeZoneMinutes = std::atoi(a.get("tz-minutes", "0").c_str());
    for (const std::string& w : a.all("windows-login")) in.logins.push_back(SqlLogin{w, true, "", "us_english"});
    for (const std::string& s : a.all("sql-login")) {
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
    nd.pages = std::atoll(a.get("pages", "128").c_str());
    nd.recoveryModel = a.get("recovery", "FULL");
    nd.folder = a.get("folder", (root / "sqldata").string());
    nd.seed = std::strtoull(a.get("seed", "1").c_str(), nullptr, 10);
    addDatabase(ctx, a.get("instance", "MSSQLSERVER"), nd);
    answer["db"] = nd.name;
  } else if (verb == "write") {
    PageWrite w;
    w.database = a.need("db");
    w.count = std::atoll(a.need("pages").c_str());
    w.first = std::atoll(a.get("first", "0").c_str());
    w.seed = std::strtoull(a.get("seed", "7").c_str(), nullptr, 10);
    if (a.has("at")) w.at = SimTime(std::chrono::milliseconds(std::atoll(a.get("at").c_str())));
    const auto [first, last] = writePages(ctx, a.get("instance", "MSSQLSERVER"), w);
    answer["first_lsn"] = first;
    answer["last_lsn"] = last;
  } else if (verb == "set") {
    SqlInstanceStore(root, a.get("instance", "MSSQLSERVER")).update([&](SimInstance& in) {
      SimDatabase* db = in.findDatabase(a.need("db"));
      if (!db) throw std::runtime_error("no database " + a.need("db"));
      if (a.has("recovery")) db->recoveryModel = a.get("recovery");
      if (a.has("state")) db->state = a.get("state");
    });
  } else if (verb == "foreign-backup") {
    const std::string type = a.need("type");
    const char t = type == "log" ? 'L' : (type == "diff" ? 'I' : 'D');
    const BackupHistoryRow row = foreignBackup(ctx, a.get("instance", "MSSQLSERVER"), a.need("db"), t,
                                               a.need("device"), a.has("copy-only"));
    answer = Json{{"type", std::string(1, row.type)}, {"first_lsn", row.firstLsn}, {"last_lsn", row.lastLsn}};
  } else if (verb == "snapshot" || verb == "compare") {
    const SimInstance in = SqlInstanceStore(root, a.get("instance", "MSSQLSERVER")).read();
    const SimDatabase* db = in.findDatabase(a.need("db"));
    if (!db) throw std::runtime_error("no database " + a.need("db"));
    const auto dataPath = mapHostPath(root, db->dataFile()->physical);
    if (verb == "snapshot" && a.has("at")) {
      const std::string at = a.get("at");
      const bool isLsn = at.find_first_not_of("0123456789") == std::string::npos;
      snapshotAt(ctx, in.name, db->name, isLsn ? std::optional<std::uint64_t>(std::stoull(at)) : std::nullopt,
                 isLsn ? std::nullopt : std::optional<SimTime>(winsim::parseIsoTime(at)), a.need("out"));
      answer["at"] = at;
    } else if (verb == "snapshot") {
      std::filesystem::copy_file(dataPath, a.need("out"), std::filesystem::copy_options::overwrite_existing);
      answer["lsn"] = db->lsn;
    } else {
      answer["equal"] = sha256File(dataPath) == sha256File(a.need("snapshot"));
    }
  } else if (verb == "state") {
    answer = toJson(SqlInstanceStore(root, a.get("instance", "MSSQLSERVER")).read());
  } else if (verb == "bak-info") {
    if (a.positional.size() != 1) throw std::runtime_error("bak-info <file>");
    const BakContents c = readBak(a.positional[0]);
    answer = Json{{"header", c.header}, {"sha256", c.sha256}};
  } else {
    throw std::runtime_error("unknown verb " + verb);
  }
  std::printf("%s\n", answer.dump().c_str());
  return 0;
}

}  // namespace

int sqlControl(const winsim::SimRoot& root, const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: srvsim sql <verb> [options]\n");
    return 2;
  }
  try {
    return run(root, args[0], parse(args));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "srvsim sql %s: %s\n", args[0].c_str(), e.what());
    return 2;
  }
}

}  // namespace srvsim
