// This installation keeps its identity through what happens to its machine,
// and a second writer of a set (a copy of the installation, another machine
// whose set shares the id) is caught before it stores, through the
// executable: runs under another machine id (a mount namespace) and with the
// id file damaged keep every set this machine's; a copy of a profile that
// stored is refused at the original's next run, whose restore never gives the
// copy's files; two machines making a set in one millisecond (one stopped
// clock) get an id and a store folder each.
#include <sys/wait.h>

#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kFaketime = "/usr/bin/faketime";

class InstallationIdentityE2eTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    source_ = folder("docs");
    dest_ = folder("dest");
  }

  fs::path idFile(const fs::path& programData) const { return programData / "Corvane" / "installation-id"; }
  std::string idIn(const fs::path& programData) const {
    const std::string text = readFile(idFile(programData));
    const Json doc = Json::parse(text, nullptr, false);
    return doc.is_object() && doc.contains("id") ? doc["id"].get<std::string>() : "<" + text + ">";
  }
  fs::path programData() const { return scratch() / "programdata"; }

  // `args` of the executable run where /etc/machine-id reads `machineId`
  // (a private mount namespace): a rescue system or container that mounts
  // this machine folder. Nothing when this machine cannot make one.
  std::optional<CliRun> underMachineId(const std::string& machineId, const std::vector<std::string>& args) {
    const fs::path fake = scratch() / "other-machine-id";
    writeFile(fake, machineId + "\n");
    std::vector<std::string> all{"-m", "--propagation", "private", "sh", "-c",
                                 "mount --bind \"$1\" /etc/machine-id || exit 97; shift; exec \"$@\"", "sh",
                                 fake.string(), executable().string()};
    all.insert(all.end(), args.begin(), args.end());
    CliRun run = runProgram(kUnshare, all, scratch());
    if (run.exitCode == 97 || run.err.find("unshare failed") != std::string::npos) return std::nullopt;
    return run;
  }

  std::string createDocs(const std::map<std::string, std::string>& env = {}, const std::string& program = "") {
    std::vector<std::string> args{"sets", "create", "file", "Docs", "--source", source_.string(), "--local-path",
                                  dest_.string()};
    CliRun run;
    if (program.empty()) {
      run = cli(args, "", env);
    } else {
      std::vector<std::string> all{"-f", "2026-01-01 00:00:00", executable().string()};
      all.insert(all.end(), args.begin(), args.end());
      std::map<std::string, std::string> withClock = env;
      withClock["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
      run = runProgram(program, all, scratch(), "", withClock);
    }
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const std::string& line : lines(run.out)) {
      const std::size_t at = line.find("ID:");
      if (at != std::string::npos) return line.substr(line.find_first_not_of(' ', at + 3));
    }
    ADD_FAILURE() << "no id in " << run.out;
    return "";
  }

  // Every point `restore list` gives, newest first, restored by its version
  // on its own: what a.txt held in each.
  std::vector<std::string> restoredEach(const std::map<std::string, std::string>& env = {}) {
    const CliRun list = cli({"restore", "list", "Docs", "--json"}, "", env);
    EXPECT_EQ(list.exitCode, 0) << list.out << list.err;
    std::vector<std::string> contents;
    int n = 0;
    const Json listed = parseJson(list.out);
    for (const Json& point : listed["manifests"]) {
      const fs::path out = scratch() / ("restored-" + std::to_string(++n));
      const CliRun run = cli({"restore", "run", "Docs", "--output", out.string(), "--version",
                              std::to_string(point["version_ts"].get<std::int64_t>())},
                             "", env);
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
      contents.push_back(contentOf(out));
    }
    return contents;
  }

  // What a.txt holds in a restored folder.
  static std::string contentOf(const fs::path& restored) {
    for (const auto& [path, content] : filesBelow(restored))
      if (fs::path(path).filename() == "a.txt") return content;
    return "<no a.txt>";
  }

  std::size_t pointsIn(const fs::path& setFolder) const {
    std::size_t n = 0;
    if (fs::exists(setFolder / "manifests"))
      for (const auto& e : fs::directory_iterator(setFolder / "manifests")) n += e.path().extension() == ".json";
    return n;
  }

  fs::path source_, dest_;
};

// Under another machine id, with the id file emptied and with it written
// over, and back on this machine's id: one installation throughout, every
// run of the set stores, and every point restores what it stored.
TEST_F(InstallationIdentityE2eTest, TheIdStaysUnderAnotherMachineIdAndThroughADamagedIdFile) {
  writeFile(source_ / "a.txt", "v1");
  createDocs();
  ASSERT_EQ(cli({"backup", "start", "Docs"}).exitCode, 0);
  const std::string id = idIn(programData());
  ASSERT_EQ(id.size(), 32u);

  writeFile(source_ / "a.txt", "v2");
  const std::optional<CliRun> elsewhere = underMachineId("0123456789abcdef0123456789abcdef", {"backup", "start", "Docs"});
  if (!elsewhere) GTEST_SKIP() << "no mount namespace here (not root?)";
  EXPECT_EQ(elsewhere->exitCode, 0) << elsewhere->out << elsewhere->err;
  EXPECT_EQ(idIn(programData()), id);
  EXPECT_NE(readFile(idFile(programData())).find("machines_seen"), std::string::npos);

  struct Damage {
    const char* name;
    std::string content;
  };
  int version = 2;
  for (const Damage& d : {Damage{"emptied", ""}, Damage{"written over", "{\"id\":\"0011"}}) {
    SCOPED_TRACE(d.name);
    writeFile(idFile(programData()), d.content);
    writeFile(source_ / "a.txt", "v" + std::to_string(++version));
    const CliRun run = cli({"backup", "start", "Docs"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(idIn(programData()), id);
  }

  writeFile(source_ / "a.txt", "v5");
  const CliRun back = cli({"backup", "start", "Docs"});
  EXPECT_EQ(back.exitCode, 0) << back.out << back.err;
  EXPECT_EQ(idIn(programData()), id);
  EXPECT_FALSE(db().getBackupSets().at(0).ownedByAnotherDevice());
  EXPECT_EQ(restoredEach(), (std::vector<std::string>{"v5", "v4", "v3", "v2", "v1"}));
}

// A copy of this profile (its machine folder copied whole, one machine id)
// backs up after the original: the original's next run is refused, names
// the clash and stores nothing; its listing marks the copy's point, and its
// default restore gives its own files, never the copy's.
TEST_F(InstallationIdentityE2eTest, ACopyOfThisInstallationIsCaughtBeforeTheOriginalStoresAgain) {
  writeFile(source_ / "a.txt", "from the original");
  const std::string setId = createDocs();
  ASSERT_EQ(cli({"backup", "start", "Docs"}).exitCode, 0);
  const fs::path setFolder = dest_ / "users" / "local-user" / "sets" / setId;
  ASSERT_EQ(pointsIn(setFolder), 1u);

  const fs::path copy = scratch() / "copy";
  fs::create_directories(copy);
  fs::copy(programData(), copy / "programdata", fs::copy_options::recursive);
  fs::copy(scratch() / "appdata", copy / "appdata", fs::copy_options::recursive);
  const std::map<std::string, std::string> onCopy{{"PROGRAMDATA", (copy / "programdata").string()},
                                                   {"XDG_DATA_HOME", (copy / "appdata").string()}};
  ASSERT_EQ(idIn(copy / "programdata"), idIn(programData()));

  writeFile(source_ / "a.txt", "from the copy");
  CliRun run = cli({"backup", "start", "Docs"}, "", onCopy);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_EQ(pointsIn(setFolder), 2u);

  writeFile(source_ / "a.txt", "from the original, later");
  run = cli({"backup", "start", "Docs"});
  EXPECT_NE(run.exitCode, 0) << run.out << run.err;
  const std::string said = run.out + run.err;
  EXPECT_NE(said.find("stored by another copy of this installation"), std::string::npos) << said;
  EXPECT_NE(said.find("devices new-id --confirm"), std::string::npos) << said;
  EXPECT_EQ(pointsIn(setFolder), 2u);

  const CliRun list = cli({"restore", "list", "Docs", "--json"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  const Json points = parseJson(list.out)["manifests"];
  ASSERT_EQ(points.size(), 2u);
  EXPECT_TRUE(points[0]["stored_by_another_writer"].is_null()) << points.dump();
  EXPECT_EQ(points[1]["stored_by_another_writer"], "stored by another copy of this installation") << points.dump();
  const CliRun table = cli({"restore", "list", "Docs"});
  EXPECT_NE(table.out.find(" ≠"), std::string::npos) << table.out;

  const fs::path restored = scratch() / "restored-default";
  run = cli({"restore", "run", "Docs", "--output", restored.string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(contentOf(restored), "from the original");
  EXPECT_EQ(restoredEach(), (std::vector<std::string>{"from the original", "from the copy"}));
}

// Two machines (two profiles) making a set under one stopped clock, as a
// deployment script started on many machines at once does: two ids, two
// store folders on the destination they share, each restoring its own files.
TEST_F(InstallationIdentityE2eTest, SetsMadeInOneMillisecondOnTwoMachinesGetIdsAndStoreFoldersOfTheirOwn) {
  if (!fs::exists(kFaketime)) GTEST_SKIP() << "faketime is not installed";
  const fs::path b = folder("machine-b");
  const std::map<std::string, std::string> onB{{"PROGRAMDATA", (b / "programdata").string()},
                                               {"XDG_DATA_HOME", (b / "appdata").string()}};
  const std::string idA = createDocs({}, kFaketime);
  const std::string idB = createDocs(onB, kFaketime);
  EXPECT_TRUE(idA.starts_with("1767225600000")) << idA;
  EXPECT_TRUE(idB.starts_with("1767225600000")) << idB;
  EXPECT_NE(idA, idB);

  writeFile(source_ / "a.txt", "from A");
  ASSERT_EQ(cli({"backup", "start", "Docs"}).exitCode, 0);
  writeFile(source_ / "a.txt", "from B");
  const CliRun onMachineB = cli({"backup", "start", "Docs"}, "", onB);
  ASSERT_EQ(onMachineB.exitCode, 0) << onMachineB.out << onMachineB.err;
  const fs::path sets = dest_ / "users" / "local-user" / "sets";
  EXPECT_EQ(pointsIn(sets / idA), 1u);
  EXPECT_EQ(pointsIn(sets / idB), 1u);
  EXPECT_EQ(restoredEach(), (std::vector<std::string>{"from A"}));
  EXPECT_EQ(restoredEach(onB), (std::vector<std::string>{"from B"}));
}

}  // namespace
}  // namespace corvane::clitest
