// sqlcmd.exe as srvsim plays it: the call is run against the simulated SQL
// Server of $CORVANE_HOST_ROOT, and journaled.

#include <cstdio>
#include <exception>
#include <optional>
#include <unistd.h>

#include "sim_env.h"
#include "sql/sqlcmd_tool.h"
#include "srvsim_tools.h"

namespace srvsim {

namespace {

// write() may take fewer bytes than asked, so the loop resumes after those done. An error ends it
// silently, leaving the exit code as it was.
void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Builds the context from host.json and the knobs, with a default for each absent key. The journal
// callback keeps the `journalExtras` pointer, so that object must outlive the context; with null,
// no callback is set.
SqlSimContext sqlContextFor(const std::filesystem::path& root, Json* journalExtras) {
  const Json host = hostJson(root);
  const Json knobs = sqlKnobs(root);
  SqlSimContext ctx;
  ctx.hostRoot = root;
  ctx.computerName = host.value("computer_name", std::string("SRV01"));
  ctx.compressionOneBlock = knobs.value("compression_one_block", false);
  ctx.noHistoryRow = knobs.value("no_history_row", false);
  if (knobs.contains("fail_backup_at_percent")) ctx.failBackupAtPercent = knobs["fail_backup_at_percent"].get<int>();
  ctx.statsDelayMs = knobs.value("stats_delay_ms", 0);
  ctx.bakFrom = knobs.value("bak_from", std::string());
  if (journalExtras) {
    ctx.journal = [journalExtras](const Json& entry) {
      // The array is made on the first entry, so a call that reports no file has no "files" key.
      if (!journalExtras->contains("files")) (*journalExtras)["files"] = Json::array();
      (*journalExtras)["files"].push_back(entry);
    };
  }
  return ctx;
}

// Runs or answers the call, journals it, then prints. An exception before the printing, such as a
// knob of the wrong JSON type, gives exit code 1 and only the error text.
int sqlcmdToolMain(int argc, char** argv) {
  try {
    const std::filesystem::path root = hostRoot();
    Json extras = Json::object();
    const SqlSimContext ctx = sqlContextFor(root, &extras);
    const Json host = hostJson(root);
    const Json knobs = sqlKnobs(root);
    SqlcmdHost sqlHost;
    sqlHost.computerName = ctx.computerName;
    sqlHost.userIdentity = host.value("user_identity", sqlHost.computerName + "\\Administrator");
    sqlHost.consoleCodePage = host.value("code_page", 437);
    SqlcmdCall call;
    // Needs argc of at least 1, which main() ensures by reaching this tool only through a matching
    // argv[0].
    call.args.assign(argv + 1, argv + argc);
    call.env = processEnvironment();
    call.stdinBlockKnob = knobs.value("stdin_block", false);
    // A knob answers matching calls in the server's place (a statement's
    // exit code and text), without running them.
    std::optional<SqlcmdOutcome> answered;
    if (knobs.contains("answer")) {
      const Json& a = knobs["answer"];
      const std::string match = a.value("match", "");
      // An empty or absent "match" hits every call. Otherwise one argument must contain the text,
      // case included: "BACKUP" hits "BACKUP DATABASE x" but not "backup database x".
      bool hit = match.empty();
      for (const std::string& arg : call.args) hit = hit || arg.find(match) != std::string::npos;
      if (hit) {
        answered = SqlcmdOutcome{};
        // The default is 1, so a knob that gives no "exit" plays a failing call.
        answered->exitCode = a.value("exit", 1);
        answered->out = a.value("stdout", "");
        answered->err = a.value("stderr", "");
        answered->journal["knob"] = "answer";
      }
    }
    SqlcmdOutcome outcome = answered ? *answered : runSqlcmd(ctx, sqlHost, call);
    for (const auto& [k, v] : extras.items()) outcome.journal[k] = v;
    outcome.journal["exit"] = outcome.exitCode;
    // Journaled before any output, so a parent that has read the output can already find the line.
    appendJournal(root, "sqlcmd", argc, argv, outcome.journal);
    writeAll(1, outcome.out);
    writeAll(2, outcome.err);
    return outcome.exitCode;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Sqlcmd: Error: %s\n", e.what());
    return 1;
  }
}

}  // namespace srvsim
