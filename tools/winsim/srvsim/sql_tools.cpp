// sqlcmd.exe as srvsim plays it: each call runs against the simulated SQL
// Server of the host root. Knobs (knobs.json, see core/knobs.h):
//   sql_answer {"match", "exit", "stdout", "stderr"}: answers a call whose
//       arguments contain "match" in the server's place, without running it;
//   sql_fail_backup_at_percent {"percent"}: a BACKUP stops there (Msg 3203),
//       leaving a torn file;
//   sql_no_history_row: BACKUP leaves no msdb row;
//   sql_compression_one_block: a compressed body is one deflate stream;
//   sql_stats_delay_ms {"ms"}: pauses before each STATS line;
//   sql_bak_from {"path"}: BACKUP copies that earlier .bak to the device;
//   sql_stdin_block: sqlcmd reads standard input to its end first;
//   sql_delay_ms {"match", "ms"}: a call whose arguments contain "match"
//       waits that long before it runs (a slow statement to interrupt);
//   sql_waits_for {"match", "path", "timeout_ms"}: a call whose arguments
//       contain "match" waits until the file "path" exists (at most
//       timeout_ms, 30 s by default) before it runs: a statement in progress
//       for exactly as long as the test needs (the knob is gone once the
//       call waits).

#include "sql_tools.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/knobs.h"
#include "core/sim_clock.h"
#include "sql/sqlcmd_tool.h"

extern char** environ;

namespace srvsim {

namespace {

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

}  // namespace

std::optional<winsim::Reply> answerSqlcmd(winsim::Call& call) {
  const winsim::SimRoot& root = call.root;
  Json extras = Json::object();
  const SqlSimContext ctx = sqlContextFor(root, &extras);
  const Json host = root.host();
  SqlcmdHost sqlHost;
  sqlHost.computerName = ctx.computerName;
  const Json user = host.value("user", Json::object());
  sqlHost.userIdentity = user.value("domain", ctx.computerName) + "\\" + user.value("name", std::string("Administrator"));
  sqlHost.consoleCodePage = host.value("code_page", 437);
  SqlcmdCall sqlCall;
  sqlCall.args = call.args();
  sqlCall.env = processEnvironment();
  sqlCall.stdinFd = 0;
  sqlCall.stdinBlockKnob = winsim::peekKnob(root, "sql_stdin_block").has_value();

  const auto argsMatch = [&](const Json& k) {
    const std::string match = k.value("match", "");
    for (const std::string& a : sqlCall.args) {
      if (a.find(match) != std::string::npos) return true;
    }
    return match.empty();
  };
  const auto delay = winsim::takeKnob(root, "sql_delay_ms", argsMatch);
  if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay->value("ms", 0)));
  if (const auto wait = winsim::takeKnob(root, "sql_waits_for", argsMatch)) {
    const std::filesystem::path go = wait->value("path", "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait->value("timeout_ms", 30000));
    std::error_code ec;
    while (!std::filesystem::exists(go, ec) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::optional<SqlcmdOutcome> outcome;
  const auto answer = winsim::takeKnob(root, "sql_answer", argsMatch);
  if (answer) {
    outcome = SqlcmdOutcome{};
    outcome->exitCode = answer->value("exit", 1);
    outcome->out = answer->value("stdout", "");
    outcome->err = answer->value("stderr", "");
    outcome->journal["knob"] = "sql_answer";
  } else {
    outcome = runSqlcmd(ctx, sqlHost, sqlCall);
  }
  call.templateName = "sqlcmd";
  call.extras = outcome->journal;
  for (const auto& [k, v] : extras.items()) call.extras[k] = v;
  return winsim::Reply{outcome->exitCode, outcome->out, outcome->err};
}

SqlSimContext sqlContextFor(const winsim::SimRoot& root, Json* journalExtras) {
  const Json host = root.host();
  SqlSimContext ctx;
  ctx.hostRoot = root.dir();
  ctx.computerName = host.value("computer_name", std::string("SRV01"));
  ctx.clock = [host] { return winsim::simNow(host); };
  ctx.compressionOneBlock = winsim::peekKnob(root, "sql_compression_one_block").has_value();
  ctx.noHistoryRow = winsim::takeKnob(root, "sql_no_history_row").has_value();
  if (auto k = winsim::takeKnob(root, "sql_fail_backup_at_percent")) ctx.failBackupAtPercent = k->value("percent", 50);
  if (auto k = winsim::peekKnob(root, "sql_stats_delay_ms")) ctx.statsDelayMs = k->value("ms", 0);
  if (auto k = winsim::takeKnob(root, "sql_bak_from")) ctx.bakFrom = k->value("path", std::string());
  if (journalExtras) {
    ctx.journal = [journalExtras](const Json& entry) {
      if (!journalExtras->contains("files")) (*journalExtras)["files"] = Json::array();
      (*journalExtras)["files"].push_back(entry);
    };
  }
  return ctx;
}

}  // namespace srvsim
