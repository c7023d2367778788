/*
 * Answers wbadmin, vssadmin and shutdown calls and srvsim's control verbs by turning the host's
 * JSON and knobs into input for the simulators, and their results into replies and journal fields.
 * hostOf builds the wbadmin view that backup calls, restarts and the reboot verb share. A full VSS
 * backup comes back through a callback into recordVssFulls, which updates SQL Server's state under
 * the same root. A recovery staged by wbadmin is applied later, by an accepted restart or the
 * reboot verb.
 */
#include "wsb_tools.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "core/control_verbs.h"
#include "core/knobs.h"
#include "core/sim_clock.h"
#include "sql/sql_engine.h"
#include "sql/sql_state.h"
#include "sql_tools.h"
#include "vssadmin_sim.h"
#include "wbadmin_sim.h"

namespace srvsim {

namespace {

using winsim::Json;

// A VSS full backup of a volume (wbadmin's -vssFull) is, for SQL Server's
// writer, a full backup of every database whose data file lies on it: msdb
// records a full that is not copy-only, and the database's differential base
// moves to it. This is what the agent's own SQL Server differentials must
// never meet, so the agent makes copy backups.
void recordVssFulls(const winsim::SimRoot& root, const std::vector<std::string>& letters) {
  // Read once, so the rows of all instances record the same moment, each written in its own
  // instance's local time.
  const winsim::SimTime now = winsim::simNow(root.host());
  for (const std::string& instance : SqlInstanceStore::listInstances(root.dir())) {
    SqlInstanceStore store(root.dir(), instance);
    store.update([&](SimInstance& in) {
      for (SimDatabase& db : in.databases) {
        const SqlDbFile* data = db.dataFile();
        // Only a path with a drive letter can be matched to a volume: D:\SQLData\a.mdf goes on,
        // while a path without a colon in second place is skipped.
        if (!data || data->physical.size() < 2 || data->physical[1] != ':') continue;
        const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(data->physical[0])));
        bool imaged = false;
        for (const std::string& l : letters) {
          // Only the first character counts, in either case, so "e", "E:" and "E:\" all match
          // drive E. The cast to unsigned char is needed because toupper is undefined for negative
          // char values.
          imaged |= !l.empty() && std::toupper(static_cast<unsigned char>(l[0])) == drive;
        }
        if (!imaged) continue;
        BackupHistoryRow row;
        row.database = db.name;
        row.type = 'D';
        // The three LSNs are equal because the image stands for a single point in the log, not a
        // range.
        row.firstLsn = db.lsn;
        row.lastLsn = db.lsn;
        row.checkpointLsn = db.lsn;
        // Must be read before the base moves below. With a base of 100 and a current LSN of 250,
        // the row records 100 and the base then becomes 250; a database without a base records 0.
        row.databaseBackupLsn = db.differentialBaseLsn.value_or(0);
        row.firstForkGuid = db.currentFork();
        row.lastForkGuid = db.currentFork();
        row.copyOnly = false;
        row.finishLocal = localIso(now, in.timeZoneMinutes);
        // Counted in quarter hours: 120 minutes gives 8, and -210 gives -14.
        row.timeZone = in.timeZoneMinutes / 15;
        row.device = "{VSS " + std::string(1, drive) + ":}";
        row.origin = "wbadmin";
        db.differentialBaseLsn = db.lsn;
        in.history.push_back(row);
      }
    });
  }
}

// The host as wbadmin sees it; `startVerb` takes one use of the exit-code
// knob, which only the "start" verbs answer.
corvane::wsbsim::WbadminHost hostOf(const winsim::SimRoot& root, bool startVerb) {
  const Json host = root.host();
  corvane::wsbsim::WbadminHost h;
  h.stateDir = root.dir() / "wsb";
  h.computerName = host.value("computer_name", "CORVANE-HV01");
  h.now = winsim::simNow(host);
  h.allowSsbToAnyVolume = host.value("AllowSSBToAnyVolume", false);
  const corvane::HostFs fs = root.hostFs();
  if (host.contains("volumes") && host["volumes"].is_array()) {
    for (const Json& v : host["volumes"]) {
      // Cuts "E:" down to "E"; a volume without a letter is left out.
      const std::string letter = v.value("letter", "").substr(0, 1);
      if (letter.empty()) continue;
      const bool isC = letter == "C" || letter == "c";
      // Unless the host's JSON says otherwise, C alone is critical and system.
      h.volumes.push_back({letter, fs.map(letter + ":\\"), v.value("critical", isC), v.value("system", isC)});
    }
  }
  // Captures fs by value because the callback is used after this function has returned.
  h.mapPath = [fs](const std::string& w) { return fs.map(w); };
  // Keeps a copy of the folder path and builds a new SimRoot from it on each call, so the callback
  // does not depend on the caller's root staying alive.
  h.onVssFull = [dir = root.dir()](const std::vector<std::string>& letters) {
    recordVssFulls(winsim::SimRoot(dir), letters);
  };
  // Peeking leaves the knob in place, so these switches also affect later calls, unlike the knobs
  // taken below.
  auto flag = [&root](const char* name) { return winsim::peekKnob(root, name).has_value(); };
  // The two stall knobs are used up here as well. Any other verb leaves all three waiting for the
  // next start.
  if (startVerb) {
    if (std::optional<Json> k = winsim::takeKnob(root, "wbadmin_exit")) h.knobs.exitCode = k->value("code", 1);
    if (std::optional<Json> k = winsim::takeKnob(root, "wbadmin_stall")) h.knobs.stallMs = k->value("ms", 0);
    if (std::optional<Json> k = winsim::takeKnob(root, "wbadmin_stall_start")) h.knobs.stallStartMs = k->value("ms", 0);
  }
  h.knobs.noVersionLine = flag("wbadmin_no_version_line");
  h.knobs.digitLineAfterVersion = flag("wbadmin_digit_line");
  h.knobs.dashRuleAfterVersion = flag("wbadmin_dash_rule");
  h.knobs.localizedLabel = flag("wbadmin_localized");
  h.knobs.noTree = flag("wbadmin_no_tree");
  h.knobs.missingFile = flag("wbadmin_missing_file");
  h.knobs.missingCatalog = flag("wbadmin_missing_catalog");
  h.knobs.missingDisk = flag("wbadmin_missing_disk");
  h.knobs.acceptFolderTargets = flag("wbadmin_folder_targets");
  if (std::optional<Json> k = winsim::peekKnob(root, "wbadmin_synthetic_image")) {
    h.knobs.syntheticImageBytes = k->value("bytes", std::uint64_t{0});
    h.knobs.syntheticSeed = k->value("seed", std::uint64_t{1});
    h.knobs.syntheticChangeSeed = k->value("change_seed", std::uint64_t{0});
    h.knobs.syntheticChangePermille = k->value("change_permille", 0u);
  }
  return h;
}

}  // namespace

std::optional<winsim::Reply> answerWbadmin(winsim::Call& call) {
  const std::vector<std::string> args = call.args();
  const bool start = !args.empty() && (args[0] == "start" || args[0] == "START" || args[0] == "Start");
  // Built once per call, since building it for a start verb uses up knobs.
  const corvane::wsbsim::WbadminHost host = hostOf(call.root, start);
  const corvane::wsbsim::ToolAnswer a = corvane::wsbsim::runWbadmin(args, host);
  // "start backup -quiet" is journalled as "wbadmin start backup"; with fewer than two arguments
  // the name is plain "wbadmin".
  call.templateName = args.size() >= 2 ? "wbadmin " + args[0] + " " + args[1] : "wbadmin";
  // Passing the extras through text means the simulator's JSON type need not be the same as
  // winsim's.
  call.extras = Json::parse(a.extras.dump());
  return winsim::Reply{a.exitCode, a.out, a.err};
}

std::optional<winsim::Reply> answerVssadmin(winsim::Call& call) {
  corvane::wsbsim::VssadminKnobs knobs;
  // Every knob here is peeked, so a scripted vssadmin fault lasts over repeated calls.
  if (std::optional<Json> k = winsim::peekKnob(call.root, "vssadmin_exit")) knobs.exitCode = k->value("code", 1);
  knobs.unstableWriter = winsim::peekKnob(call.root, "vssadmin_unstable").has_value();
  knobs.twoNamesInARow = winsim::peekKnob(call.root, "vssadmin_two_names").has_value();
  knobs.stateLineFirst = winsim::peekKnob(call.root, "vssadmin_state_first").has_value();
  knobs.quoteInName = winsim::peekKnob(call.root, "vssadmin_quote_in_name").has_value();
  const corvane::wsbsim::ToolAnswer a = corvane::wsbsim::runVssadmin(call.args(), knobs);
  call.templateName = "vssadmin list writers";
  return winsim::Reply{a.exitCode, a.out, a.err};
}

std::optional<winsim::Reply> answerShutdown(winsim::Call& call) {
  const std::vector<std::string> args = call.args();
  call.templateName = "shutdown";
  int code = 0;
  // Taken, so it affects one call: with code 5, the first "/r" returns 5 and applies nothing, and
  // the next one restarts normally.
  if (std::optional<Json> k = winsim::takeKnob(call.root, "shutdown_exit")) code = k->value("code", 1);
  const bool restart = std::find(args.begin(), args.end(), "-r") != args.end() ||
                       std::find(args.begin(), args.end(), "/r") != args.end();
  // Only a restart that was accepted reboots, and a reboot is what applies
  // the System State that wbadmin staged.
  Json applied = Json::array();
  if (code == 0 && restart) {
    // Passing false keeps a restart from using up knobs meant for the next wbadmin start.
    for (const std::string& path : corvane::wsbsim::applyPendingRecovery(hostOf(call.root, false))) {
      applied.push_back(path);
    }
  }
  call.extras = {{"restart", restart}, {"applied", applied}};
  return winsim::Reply{code, "", ""};
}

int wsbControl(const winsim::SimRoot& root, const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    // Help that was asked for goes to standard output with exit code 0; a missing verb prints the
    // same text to standard error and returns 2.
    std::FILE* to = args.empty() ? stderr : stdout;
    std::fputs("usage: srvsim <verb> [options]   (in a host laid out by `winsim init`; CORVANE_HOST_ROOT names it)\n\n"
               "Verbs:\n"
               "  sql <verb> ...   the simulated SQL Server (below)\n"
               "  reboot           applies a System State recovery staged by wbadmin; prints what it applied\n",
               to);
    std::fputs(winsim::sharedVerbsHelp(), to);
    std::fputs("\n", to);
    std::fputs(sqlControlHelp(), to);
    std::fputs("Windows Server Backup knobs: wbadmin_exit {code}, wbadmin_no_version_line, wbadmin_digit_line,\n"
               "  wbadmin_dash_rule, wbadmin_localized, wbadmin_no_tree, wbadmin_missing_file,\n"
               "  wbadmin_folder_targets, wbadmin_synthetic_image {bytes, seed, change_seed, change_permille},\n"
               "  wbadmin_stall {ms} (a start verb pauses once its first image is written),\n"
               "  wbadmin_stall_start {ms} (a start verb pauses before it writes anything),\n"
               "  vssadmin_exit {code}, vssadmin_unstable, vssadmin_two_names, vssadmin_state_first,\n"
               "  vssadmin_quote_in_name, sc_query_all_exit, get_volume_type_words, shutdown_exit {code}\n",
               to);
    return args.empty() ? 2 : 0;
  }
  // Shared verbs are tried first; an empty result lets the search go on to the verbs below.
  if (auto shared = winsim::runSharedVerb(root, args, "srvsim", std::cout, std::cerr)) return *shared;
  if (args.size() == 1 && args[0] == "reboot") {
    // Applies the same staged recovery as an accepted restart, but does not look at shutdown_exit.
    for (const std::string& applied : corvane::wsbsim::applyPendingRecovery(hostOf(root, false))) {
      std::cout << applied << "\n";
    }
    return 0;
  }
  std::cerr << "srvsim: unknown verb \"" << args[0] << "\" (srvsim --help lists them)\n";
  return 2;
}

}  // namespace srvsim
