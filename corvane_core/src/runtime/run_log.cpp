/*
 * Turns a run's events into single text lines and appends them to that run's log file. open()
 * picks the file, or a discarding sink when that fails, and writes the header. The event methods
 * only put their text together; write() adds time and level, escapes the text and hands the
 * finished line to the sink. close() ends this under the same mutex, so no line reaches a closed
 * sink.
 */
#include "runtime/run_log.h"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "common/visible_text.h"
#include "platform/owner_only.h"
#include "platform/paths.h"

namespace corvane {

// Kept behind a pointer because a mutex cannot be moved, while a logger can. mu guards sink and
// closed; path and clock are set in the constructor and not changed later, so they are read
// without it.
struct RunLogger::State {
  std::mutex mu;
  std::unique_ptr<RunLogSink> sink;
  std::string path;
  Clock clock;
  bool closed = false;
};

std::string runLogPlatformText() {
  struct utsname u {};
  if (uname(&u) != 0) return "linux unknown";
  return std::string("linux ") + u.release + " " + u.version;
}

RunLogger RunLogger::open(std::string_view setId, Clock clock) {
  // Read once, so that the file name and the header's started_at give the same moment.
  const SystemTime startedAt = clock();
  const std::string fileName = sanitiseSetId(setId) + "-" + std::to_string(epochMillis(startedAt)) + ".log";

  std::unique_ptr<RunLogSink> sink;
  std::string path;
  try {
    const std::filesystem::path dir = paths::userDataDir() / "diagnostic-runs";
    createOwnerOnlyFolders(dir);
    const std::filesystem::path file = dir / fileName;
    sink = openAppendFileSink(file);
    path = file.string();
  } catch (const std::exception& e) {
    // From here the run goes on with a logger that discards its lines; the empty path tells
    // callers that there is no file.
    std::cerr << "RunLogger.open failed for set " << oneLineText(setId) << ": " << oneLineText(e.what()) << "\n";
    sink = makeNullRunLogSink();
    path.clear();
  }

  RunLogger logger(std::move(sink), std::move(path), std::move(clock));
  try {
    logger.writeHeader(setId, startedAt);
  } catch (const std::exception& e) {
    std::cerr << "RunLogger header write failed: " << oneLineText(e.what()) << "\n";
  }
  return logger;
}

RunLogger::RunLogger(std::unique_ptr<RunLogSink> sink, std::string path, Clock clock)
    : state_(std::make_unique<State>()) {
  // A null sink or an empty clock is replaced here, so write() and close() can use both without
  // checking.
  state_->sink = sink ? std::move(sink) : makeNullRunLogSink();
  state_->path = std::move(path);
  state_->clock = clock ? std::move(clock) : systemClock();
}

// The source is left without a state, which is why the other methods test state_ first: a
// moved-from logger ignores writes and reports itself closed.
RunLogger::RunLogger(RunLogger&&) noexcept = default;

RunLogger& RunLogger::operator=(RunLogger&& other) noexcept {
  if (this != &other) {
    // The log held so far is flushed and closed before its state is replaced. Without the
    // self-check, assigning a logger to itself would close it.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

RunLogger::~RunLogger() { close(); }

void RunLogger::writeHeader(std::string_view setId, SystemTime startedAt) {
  write("INFO", "\u2500\u2500 Corvane diagnostic log \u2500\u2500");
  write("INFO", "app_version=" CORVANE_APP_VERSION);
  write("INFO", "platform=" + quoteText(runLogPlatformText()));
  write("INFO", "set_id=" + std::string(setId));
  write("INFO", "started_at=" + localIsoString(startedAt));
}

void RunLogger::write(std::string_view level, std::string_view text) {
  if (!state_) return;
  // The line (its time read and formatted) is made before the lock is
  // taken: eight file lanes write a line per file, and made under the lock
  // they queued on it. Lines stay whole and in the order they took the lock.
  // Each thread puts its lines together in one text it keeps, so a line
  // per file costs no new text (a line of over 64 KiB gives its room back).
  thread_local std::string line;
  // Its destructor runs on every way out of write(), the early returns included. Swapping with an
  // empty string releases the memory, which clear() would keep.
  struct KeepRoomBounded {
    std::string& text;
    ~KeepRoomBounded() {
      if (text.capacity() > 65536) std::string().swap(text);
    }
  } bounded{line};
  try {
    line.clear();
    // The 5 covers " [", "] " and the line feed. Text that grows through escaping may exceed the
    // reserve, and the string then just grows.
    line.reserve(32 + level.size() + text.size() + 5);
    appendLocalIsoString(line, state_->clock());
    line += " [";
    line += level;
    line += "] ";
    // Every line under the visible-text rule, as one line: a name's line
    // feed cannot start a forged line, nor a bidi control reorder it. Plain
    // printable ASCII (most lines) passes as it is.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
      // char may be signed, so without the cast bytes from 0x80 up could compare as negative.
      // Tabs, DEL and non-ASCII bytes take the slower path below.
      const auto u = static_cast<unsigned char>(c);
      return u >= 0x20 && u < 0x7F;
    });
    if (plain) line += text;
    else line += visibleText(text, LineFeeds::escape);
    line += '\n';
  } catch (const std::exception& e) {
    std::cerr << "RunLogger write failed (" << level << "): " << oneLineText(e.what())
              << "\n  payload: " << oneLineText(text) << "\n";
    return;
  }
  std::lock_guard lock(state_->mu);
  // Checked under the lock, since another thread may have closed the log while this line was being
  // formatted.
  if (state_->closed) return;
  try {
    state_->sink->write(line);
  } catch (const std::exception& e) {
    std::cerr << "RunLogger write failed (" << level << "): " << oneLineText(e.what())
              << "\n  payload: " << oneLineText(text) << "\n";
  } catch (...) {
    std::cerr << "RunLogger write failed (" << level << "): unknown error\n  payload: " << oneLineText(text) << "\n";
  }
}

void RunLogger::info(std::string_view message) { write("INFO", message); }

// A count of 3 under the name "scan" and the field "files" gives "scan files=3"; a text value
// would appear in quotes.
void RunLogger::phase(std::string_view name, const PhaseFields& fields) {
  std::string text(name);
  for (const auto& [field, value] : fields) {
    text += ' ';
    text += field;
    text += '=';
    text += formatPhaseValue(value);
  }
  write("PHASE", text);
}

// The trace "a\n\nb" adds two lines, "  a" and "  b". The last piece needs no line feed: find()
// then gives npos, substr() takes the rest and the loop ends. Each line takes the lock on its own,
// so another thread's lines may fall between them.
void RunLogger::error(std::string_view message, std::optional<std::string_view> stackTrace) {
  write("ERROR", message);
  if (!stackTrace) return;
  std::string_view rest = *stackTrace;
  while (true) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (!trimWhiteSpace(line).empty()) write("ERROR", "  " + std::string(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

void RunLogger::chunk(std::string_view hash, std::int64_t sizeBytes, bool deduped) {
  // A line per file: its text goes together in room the thread keeps.
  thread_local std::string text;
  // The longest std::int64_t takes 20 characters with its sign, so the conversion cannot run out
  // of room.
  char size[24];
  const auto sizeEnd = std::to_chars(size, size + sizeof size, sizeBytes).ptr;
  text.assign("hash=");
  text += hash;
  text += " size=";
  text.append(size, sizeEnd);
  text += deduped ? " deduped=true" : " deduped=false";
  write("CHUNK", text);
}

void RunLogger::backend(std::string_view operation, std::string_view key, std::int64_t durationMs,
                        const RunLogBackendDetails& details) {
  std::string text = "op=" + std::string(operation) + " key=" + std::string(key);
  if (details.sizeBytes) text += " size=" + std::to_string(*details.sizeBytes);
  text += " duration_ms=" + std::to_string(durationMs);
  // Truncated before it is quoted, so the cut can neither split an escape nor lose the closing
  // quote; cmd() does the same.
  if (details.error && !details.error->empty()) text += " error=" + quoteText(truncateText(*details.error));
  write("BACKEND", text);
}

// The arguments -v, "a b" and an empty one are logged as args=[-v "a b" ""], so their borders stay
// visible.
void RunLogger::cmd(std::string_view executable, const std::vector<std::string>& args,
                    const RunLogCmdDetails& details) {
  std::string text = "exec=" + std::string(executable) + " args=[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) text += ' ';
    text += formatCommandArgument(args[i]);
  }
  text += ']';
  if (details.exitCode) text += " exit=" + std::to_string(*details.exitCode);
  if (details.durationMs) text += " duration_ms=" + std::to_string(*details.durationMs);
  if (details.stdoutSnippet && !details.stdoutSnippet->empty()) {
    text += " stdout=" + quoteText(truncateText(*details.stdoutSnippet));
  }
  if (details.stderrText && !details.stderrText->empty()) {
    text += " stderr=" + quoteText(truncateText(*details.stderrText));
  }
  write("CMD", text);
}

void RunLogger::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  // Set before the flush, so that a failure below is not tried again by a second close() or by the
  // destructor.
  state_->closed = true;
  try {
    state_->sink->flush();
  } catch (const std::exception& e) {
    std::cerr << "RunLogger.close flush failed: " << oneLineText(e.what()) << "\n";
  } catch (...) {
    std::cerr << "RunLogger.close flush failed: unknown error\n";
  }
  // A separate try block: the sink is closed even when the flush failed.
  try {
    state_->sink->close();
  } catch (const std::exception& e) {
    std::cerr << "RunLogger.close failed: " << oneLineText(e.what()) << "\n";
  } catch (...) {
    std::cerr << "RunLogger.close failed: unknown error\n";
  }
}

const std::string& RunLogger::path() const {
  // The method returns a reference, so a logger without a state needs an empty string that
  // outlives the call.
  static const std::string kEmpty;
  return state_ ? state_->path : kEmpty;
}

bool RunLogger::isClosed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

}  // namespace corvane
