#pragma once
// RunLogger: the diagnostic log of one backup or restore run, one plain-text
// UTF-8 file per run under <app-support>/Corvane/diagnostic-runs/, named
// "<sanitised set id>-<epoch ms>.log".
//
// Every line is "<local ISO time> [<LEVEL>] <text>\n". The logger never fails
// the run: when the file cannot be opened it discards everything and reports
// an empty path(), and every write, flush or close failure is only printed to
// stderr. Lines are buffered and reach the file when the buffer fills and at
// close(); the destructor closes a logger that is still open.
//
// One run owns one logger. Calls may come from any of the run's threads: a
// mutex keeps lines whole and in call order. Each write costs one clock read
// and one formatted line (both before the mutex is taken, so the clock is
// called from any writing thread) and a buffered copy.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.h"
#include "runtime/run_log_format.h"
#include "runtime/run_log_sink.h"

namespace corvane {

// Optional parts of a BACKEND line.
struct RunLogBackendDetails {
  std::optional<std::int64_t> sizeBytes = std::nullopt;
  // Written truncated and quoted when present and not empty.
  std::optional<std::string> error = std::nullopt;
};

// Optional parts of a CMD line; the texts are written truncated and quoted
// when present and not empty.
struct RunLogCmdDetails {
  std::optional<std::int64_t> exitCode = std::nullopt;
  std::optional<std::int64_t> durationMs = std::nullopt;
  std::optional<std::string> stdoutSnippet = std::nullopt;
  std::optional<std::string> stderrText = std::nullopt;
};

class RunLogger {
 public:
  // Creates the folder and the file (appending when it exists) and writes the
  // header. Never raises: on failure the logger discards and path() is empty.
  static RunLogger open(std::string_view setId, Clock clock = systemClock());

  // A logger over a given sink, without header; open() builds on this, tests
  // use it to put a failing sink behind the logger.
  RunLogger(std::unique_ptr<RunLogSink> sink, std::string path, Clock clock);
  RunLogger(RunLogger&&) noexcept;
  RunLogger& operator=(RunLogger&&) noexcept;
  ~RunLogger();

  // INFO: the message unchanged.
  void info(std::string_view message);
  // PHASE: the name, then " <field>=<value>" for each field in order.
  void phase(std::string_view name, const PhaseFields& fields = {});
  // ERROR: the message; then each non-blank line of the stack trace as its own
  // ERROR line, two blanks and the line untrimmed.
  void error(std::string_view message, std::optional<std::string_view> stackTrace = std::nullopt);
  // CHUNK: "hash=<hash> size=<size> deduped=<true|false>".
  void chunk(std::string_view hash, std::int64_t sizeBytes, bool deduped);
  // BACKEND: "op=<op> key=<key>[ size=<n>] duration_ms=<ms>[ error=<quoted>]".
  void backend(std::string_view operation, std::string_view key, std::int64_t durationMs,
               const RunLogBackendDetails& details = {});
  // CMD: "exec=<exe> args=[<args>][ exit=<n>][ duration_ms=<ms>][ stdout=<q>][ stderr=<q>]".
  void cmd(std::string_view executable, const std::vector<std::string>& args, const RunLogCmdDetails& details = {});

  // Flushes and closes the sink; later writes are ignored. Idempotent, never raises.
  void close();

  // The file's full path, or empty text when no file was opened.
  const std::string& path() const;
  bool isClosed() const;

 private:
  struct State;

  void write(std::string_view level, std::string_view text);
  void writeHeader(std::string_view setId, SystemTime startedAt);

  std::unique_ptr<State> state_;
};

// "linux <kernel release> <kernel version>" as uname reports them.
std::string runLogPlatformText();

}  // namespace corvane
