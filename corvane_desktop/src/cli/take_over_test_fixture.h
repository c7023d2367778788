#pragma once
// Test support (header only): installations of one account against the
// account-backend stand-in, each with a machine folder and a profile of its
// own and signed in with a device of its own, sharing folder destinations,
// driven through the executable. Machine "a" is the fixture's own scratch
// profile (db()); every other machine has its folders under
// "machine-<name>". Machine A makes the sets; the others hold them as
// another device's until one takes a set over.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli_backend_test_fixture.h"
#include "services/housekeeping/set_owner_record.h"
#include "services/sync/backup_set_server_row.h"
#include "testkit/process_bed_test_fixture.h"

namespace corvane::clitest {

class TakeOverMachinesTest : public BackendCliTest {
 protected:
  struct Machine {
    std::map<std::string, std::string> env;  // empty for machine "a"
    std::unique_ptr<LocalDb> ownDb;          // null for machine "a"
    std::string deviceId;
    std::string name;  // the device's name at the account
  };

  void SetUp() override {
    BackendCliTest::SetUp();
    dest_ = folder("dest");
    machines_["a"].deviceId = signInMachineAs(db(), "PC-A");
    machines_["a"].name = "PC-A";
  }
  void TearDown() override {
    for (const Spawned& s : spawned_) {
      if (::kill(s.pid, 0) == 0) killNow(s);
    }
    for (auto& [name, m] : machines_) m.ownDb.reset();
    BackendCliTest::TearDown();
  }

  // Another installation of the account: machine `name`, signed in as
  // device "PC-<NAME>".
  void addMachine(const std::string& name) {
    Machine& m = machines_[name];
    OtherMachine other = otherMachine("machine-" + name);
    m.env = std::move(other.env);
    m.ownDb = std::move(other.db);
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    m.name = "PC-" + upper;
    m.deviceId = signInMachineAs(*m.ownDb, m.name);
  }

  LocalDb& dbOf(const std::string& machine) {
    Machine& m = machines_.at(machine);
    return m.ownDb ? *m.ownDb : db();
  }
  const std::string& deviceOf(const std::string& machine) { return machines_.at(machine).deviceId; }
  std::string installationOf(const std::string& machine) { return dbOf(machine).installation().value_or(""); }

  CliRun on(const std::string& machine, const std::vector<std::string>& args) {
    return cli(args, "", machines_.at(machine).env);
  }
  Spawned spawnOn(const std::string& machine, const std::vector<std::string>& args, const std::string& name,
                  std::map<std::string, std::string> env = {}) {
    for (const auto& [k, v] : machines_.at(machine).env) env.emplace(k, v);
    Spawned s = spawnCli(args, scratch() / "procs", name, env);
    spawned_.push_back(s);
    return s;
  }

  // Machine A's set `id`, backing up folder `source` into `dests` (dest_
  // when none), as the account holds it and as every other machine holds
  // it: another device's set there.
  void makeOnA(const std::string& id, const std::string& name, const fs::path& source, const std::string& schedule,
               std::vector<fs::path> dests = {}) {
    if (dests.empty()) dests.push_back(dest_);
    std::vector<DestinationConfig> destinations;
    for (const fs::path& d : dests) destinations.emplace_back(BackupDestination::localPc, d.string());
    BackupSetFields fields{.id = id, .name = name, .includePaths = {source.string()}, .scheduleType = schedule,
                           .destinations = destinations, .owningDeviceId = deviceOf("a")};
    const BackupSet set(fields);
    db().saveBackupSet(set);
    server_->query("INSERT INTO backup_sets (id, user_id, row, updated_at) VALUES (?, ?, ?, '2026-01-01T00:00:00Z')",
                   Json::array({id, userId_, backupSetToServerRow(set, db().installation()).dump()}));
    fields.isRemoteMirror = true;
    fields.remoteDirty = false;
    for (auto& [machine, m] : machines_) {
      if (m.ownDb) m.ownDb->saveBackupSet(BackupSet(fields));
    }
  }

  std::size_t pointsOf(const std::string& setId, const fs::path& dest) {
    const fs::path folder = dest / "users" / userId_ / "sets" / setId / "manifests";
    std::size_t n = 0;
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".json" ? 1 : 0;
    return n;
  }
  std::size_t pointsOf(const std::string& setId) { return pointsOf(setId, dest_); }

  // The installation the set's owner record on `dest` names; "" when there is none.
  std::string recordedOwner(const std::string& setId, const fs::path& dest) {
    const fs::path file = dest / ownerRecordKey(userId_, setId);
    if (!fs::exists(file)) return "";
    const std::optional<SetOwnerRecord> record = parseOwnerRecord(toBytes(readFile(file)));
    return record ? record->installation : "<not an owner record>";
  }
  std::string recordedOwner(const std::string& setId) { return recordedOwner(setId, dest_); }

  // A text field of the account's row of the set; "" when absent.
  std::string accountField(const std::string& setId, const std::string& key) {
    const Json rows = server_->query("SELECT json_extract(row, ?) AS v, deleted_at FROM backup_sets WHERE id = ?",
                                     Json::array({"$." + key, setId}));
    return rows.empty() || !rows[0]["v"].is_string() ? "" : rows[0]["v"].get<std::string>();
  }
  bool accountHolds(const std::string& setId) {
    const Json rows = server_->query("SELECT deleted_at FROM backup_sets WHERE id = ?", Json::array({setId}));
    return !rows.empty() && rows[0]["deleted_at"].is_null();
  }

  // The machines whose `backup start` of the set stores a point now (each
  // tried in turn); the others' refusals in `said`.
  std::vector<std::string> machinesThatRun(const std::string& setName, std::string& said) {
    std::vector<std::string> ran;
    for (auto& [machine, m] : machines_) {
      const CliRun run = on(machine, {"backup", "start", setName});
      if (run.exitCode == 0) {
        ran.push_back(machine);
      } else {
        said += machine + ": " + run.out + run.err + "\n";
      }
    }
    return ran;
  }

  // The content of file `name` in a restore of the set's newest point on `machine`.
  std::string restoredFile(const std::string& machine, const std::string& setName, const std::string& name) {
    const fs::path out = scratch() / ("restored-" + machine + "-" + std::to_string(++restores_));
    const CliRun run = on(machine, {"restore", "run", setName, "--output", out.string()});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const auto& [path, content] : filesBelow(out)) {
      if (fs::path(path).filename() == name) return content;
    }
    return "<" + name + " not restored>";
  }

  // Every log of machine `machine` (the background runner's, the run logs).
  std::string logsOf(const std::string& machine) {
    std::string all;
    const Machine& m = machines_.at(machine);
    const fs::path programdata = m.ownDb ? fs::path(m.env.at("PROGRAMDATA")) : scratch() / "programdata";
    const fs::path logs = programdata / "Corvane" / "logs";
    if (!fs::exists(logs)) return all;
    for (const auto& e : fs::recursive_directory_iterator(logs))
      if (e.is_regular_file()) all += readFile(e.path());
    return all;
  }

  fs::path dest_;
  std::map<std::string, Machine> machines_;
  std::vector<Spawned> spawned_;
  int restores_ = 0;
};

}  // namespace corvane::clitest
