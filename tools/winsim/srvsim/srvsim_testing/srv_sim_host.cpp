/*
 * Gives a test a seeded SQL Server host and checks the test's sqlcmd calls when it ends. The
 * overrides add this family's program and host description to the base fixture. The add and write
 * helpers change server state through the engine directly, while the read helpers pick results out
 * of the journal.
 */
#include "srvsim_testing/srv_sim_host.h"

#include "srv_layout.h"
#include "sql/bak_format.h"
#include "sql/sql_state.h"

namespace srvsim {

void SrvSimHost::SetUp() {
  winsim::SimHost::SetUp();
  // A fatal assertion in the base SetUp returns from that function only, so without this check
  // seeding would go on after a failed layout.
  if (HasFatalFailure()) return;
  seedSrv(sim());
}

void SrvSimHost::TearDown() {
  for (const winsim::Json& j : journal()) {
    if (j.value("tool", "") != "sqlcmd") continue;
    const winsim::Json extras = j.value("extras", winsim::Json::object());
    // A flag missing from the entry reads as false, so a call answered by the sql_answer knob
    // passes both checks.
    EXPECT_FALSE(extras.value("flag_P", false)) << "a password on sqlcmd's command line: " << j.dump();
    EXPECT_FALSE(extras.value("unrecognised", false)) << "a statement the server does not know: " << j.dump();
  }
  winsim::SimHost::TearDown();
}

std::vector<winsim::SimHost::Program> SrvSimHost::programs() const { return {srvProgram(buildBinary("srvsim"))}; }

winsim::Json SrvSimHost::initialHost() const {
  winsim::Json host = winsim::SimHost::initialHost();
  shapeSrvHost(host);
  return host;
}

// Built by hand rather than with sqlContextFor, which would use up knobs meant for the next sqlcmd
// call.
SqlSimContext SrvSimHost::sqlContext() const {
  SqlSimContext ctx;
  ctx.hostRoot = root();
  ctx.computerName = kComputer;
  return ctx;
}

void SrvSimHost::addInstance(const std::string& name, const std::string& edition, int timeZoneMinutes) {
  addSrvInstance(sim(), name, edition, timeZoneMinutes);
}

void SrvSimHost::addDatabase(const std::string& name, std::int64_t pages, const std::string& recovery,
                             const std::string& instance) {
  srvsim::addDatabase(sqlContext(), instance, NewDatabase{name, pages, recovery, "D:\\SQLData", 11});
}

void SrvSimHost::writePages(const std::string& db, std::int64_t first, std::int64_t count, std::uint64_t seed,
                            const std::string& instance) {
  srvsim::writePages(sqlContext(), instance, PageWrite{db, first, count, std::nullopt, seed});
}

std::vector<std::string> SrvSimHost::sqlStatements() const {
  std::vector<std::string> out;
  for (const winsim::Json& j : journal()) {
    if (j.value("tool", "") != "sqlcmd") continue;
    const auto& argv = j["argv"];
    // Stopping one short of the end keeps a trailing -Q without a value from reading past the
    // array.
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "-Q") out.push_back(argv[i + 1].get<std::string>());
    }
  }
  return out;
}

std::vector<std::string> SrvSimHost::bakDigests() const {
  std::vector<std::string> out;
  for (const winsim::Json& j : journal()) {
    const winsim::Json extras = j.value("extras", winsim::Json::object());
    for (const winsim::Json& f : extras.value("files", winsim::Json::array())) {
      if (f.contains("bak_written")) out.push_back(f["sha256"].get<std::string>());
    }
  }
  return out;
}

}  // namespace srvsim
