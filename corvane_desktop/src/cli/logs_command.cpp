// `logs`: lists the per-run diagnostic logs (<app-support>/Corvane/
// diagnostic-runs/<setId>-<epoch ms>.log) and prints one log file.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "cli/cli_output.h"
#include "cli/commands.h"
#include "common/visible_text.h"
#include "platform/paths.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Lists a folder's diagnostic logs as a table or JSON, and prints one chosen log as checked text.
// The dispatcher at the end passes its arguments on whole, so the subcommand stays at index 0 and
// its operand is at index 1. Listing collects entries from the folder, derives their times and set
// ids, and sorts them before anything is printed. Showing takes any path, not just a listed one,
// and streams it in blocks. An absent folder counts as having no logs and exits 0, while usage and
// read errors exit 1.
const char* const kNoLogsYet = "No diagnostic logs found yet — run a backup to generate one.";

struct LogEntry {
  std::string path;
  std::int64_t size = 0;
  // The fixed width and zero padding let the sort compare these as text and the table cut them by
  // position.
  std::string modifiedAt;  // UTC, "YYYY-MM-DDThh:mm:ss.mmmZ"
  std::string setId;
};

std::string utcMillisText(std::int64_t sec, long nsec) {
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[96];
  // tm_year counts from 1900 and tm_mon from 0. The division drops the rest of the millisecond, so
  // 250000000 ns gives ".250".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nsec / 1000000);
  return buf;
}

// "set-123-1700000000000.log" gives "set-123"; a stem without a "-" after
// its first character is the set id itself.
std::string setIdOf(const std::string& fileName) {
  // The name must end in ".log", which listLogs checks first; a shorter name would make the
  // subtraction wrap.
  const std::string stem = fileName.substr(0, fileName.size() - 4);
  const auto dash = stem.rfind('-');
  if (dash == std::string::npos || dash == 0) return stem;
  return stem.substr(0, dash);
}

std::vector<LogEntry> listLogs(const fs::path& dir, const std::optional<std::string>& filter) {
  std::vector<LogEntry> entries;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The length test comes first because size() - 4 would wrap on a shorter name and compare
    // would throw.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
    struct stat st {};
    // Plain files only; a link is not followed.
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    LogEntry entry{e.path().string(), static_cast<std::int64_t>(st.st_size),
                   utcMillisText(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), setIdOf(name)};
    // The whole id must match, so "set" does not select "set-123".
    if (filter && entry.setId != *filter) continue;
    entries.push_back(std::move(entry));
  }
  // Newest first. Entries with the same millisecond keep the order in which the folder gave them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.modifiedAt > b.modifiedAt; });
  return entries;
}

int logsList(CliContext& ctx, const CliArgs& args) {
  std::optional<std::string> filter;
  if (args.size() >= 2) filter = args[1];
  const std::optional<fs::path> dir = diagnosticLogsDir();
  // With an error code, is_directory reports failure as false instead of throwing, so an
  // unreadable location also ends as "no logs".
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) {
    if (ctx.json()) {
      output(ctx, Json{{"logs", Json::array()}});
    } else {
      ctx.out() << kNoLogsYet << '\n';
    }
    return 0;
  }
  const std::vector<LogEntry> entries = listLogs(*dir, filter);
  if (ctx.json()) {
    Json list = Json::array();
    for (const LogEntry& e : entries) {
      list.push_back(Json{{"path", e.path}, {"size_bytes", e.size}, {"modified_at", e.modifiedAt}, {"set_id", e.setId}});
    }
    output(ctx, Json{{"logs", list}});
    return 0;
  }
  std::ostream& out = ctx.out();
  if (entries.empty()) {
    if (filter) {
      out << "No diagnostic logs found for set \"" << oneLineText(*filter) << "\".\n";
    } else {
      out << kNoLogsYet << '\n';
    }
    return 0;
  }
  out << padRight("Modified", 20) << ' ' << padRight("Size", 10) << ' ' << padRight("Set", 20) << " Path\n";
  for (int i = 0; i < 90; ++i) out << "─";
  out << '\n';
  for (const LogEntry& e : entries) {
    // The first 19 characters drop the milliseconds and "Z", and index 10 is the "T":
    // "2023-11-14T22:15:00.250Z" becomes "2023-11-14 22:15:00".
    std::string when = e.modifiedAt.substr(0, 19);
    when[10] = ' ';
    out << padRight(when, 20) << ' ' << padRight(formatBytes(e.size), 10) << ' ' << padRight(cutTo(e.setId, 20), 20)
        << ' ' << oneLineText(e.path) << '\n';
  }
  return 0;
}

// Prints the file line by line; lines end with "\n", "\r\n" or "\r". A
// malformed UTF-8 sequence stops the printing there.
int logsShow(CliContext& ctx, const CliArgs& args) {
  if (args.size() < 2) {
    errorOut(ctx, "Usage: corvane logs show <path>");
    return 1;
  }
  const std::string& path = args[1];
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    errorOut(ctx, "Log file not found: " + path);
    return 1;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    errorOut(ctx, "Failed to read log: cannot open " + path + ": " + std::strerror(errno));
    return 1;
  }
  std::ostream& out = ctx.out();
  std::string line;
  // This and continuationLeft live outside the read loop because a "\r\n" pair or a multi-byte
  // character can straddle two blocks.
  bool lastWasCr = false;
  int continuationLeft = 0;
  std::uint64_t offset = 0;
  char buf[64 * 1024];
  // Flushes first so the lines already printed come before the error. The unfinished line is
  // dropped.
  auto fail = [&](const std::string& why) {
    out.flush();
    errorOut(ctx, "Failed to read log: " + why);
    return 1;
  };
  for (;;) {
    in.read(buf, sizeof buf);
    const std::streamsize n = in.gcount();
    // A short last read still delivers its bytes through gcount; only the read after it yields 0
    // and ends the loop.
    if (n <= 0) break;
    for (std::streamsize i = 0; i < n; ++i, ++offset) {
      const auto byte = static_cast<std::uint8_t>(buf[i]);
      if (continuationLeft > 0) {
        if ((byte & 0xC0) != 0x80) return fail("Malformed UTF-8 at byte " + std::to_string(offset));
        --continuationLeft;
      } else if (byte >= 0x80) {
        // The lead byte sets how many continuation bytes must follow. A stray continuation byte
        // (0x80 to 0xBF), 0xC0, 0xC1 and anything above 0xF4 cannot start a character and fail.
        if (byte >= 0xC2 && byte <= 0xDF) {
          continuationLeft = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
          continuationLeft = 2;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
          continuationLeft = 3;
        } else {
          return fail("Malformed UTF-8 at byte " + std::to_string(offset));
        }
      }
      // The "\r" already ended this line, so printing again here would add an empty one.
      if (byte == '\n' && lastWasCr) {
        lastWasCr = false;
        continue;
      }
      lastWasCr = byte == '\r';
      if (byte == '\r' || byte == '\n') {
        out << line << '\n';
        line.clear();
      } else {
        line += static_cast<char>(byte);
      }
    }
  }
  if (in.bad()) return fail(std::string("read error: ") + std::strerror(errno));
  // The file ended inside a character, so the offset reported equals the number of bytes read.
  if (continuationLeft > 0) return fail("Malformed UTF-8 at byte " + std::to_string(offset));
  // A last line without a line end is still printed and gains one; a file that ends in a line end
  // gets no extra empty line.
  if (!line.empty()) out << line << '\n';
  return 0;
}

}  // namespace

std::optional<fs::path> diagnosticLogsDir() {
  // A failure to find the base folder becomes an empty result, which logsList treats like a
  // missing folder.
  try {
    return paths::applicationSupportDir() / "Corvane" / "diagnostic-runs";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int logsCommand(CliContext& ctx, const CliArgs& args) {
  if (args.empty()) {
    errorOut(ctx, "Usage: corvane logs <list|show> [args...]");
    return 1;
  }
  if (args[0] == "list") return logsList(ctx, args);
  if (args[0] == "show") return logsShow(ctx, args);
  errorOut(ctx, "Unknown logs subcommand: " + args[0]);
  return 1;
}

}  // namespace corvane
