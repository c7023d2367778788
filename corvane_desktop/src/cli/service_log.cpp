#include "cli/service_log.h"

#include <ctime>

#include "common/visible_text.h"
#include "platform/owner_only.h"
#include "platform/paths.h"

namespace corvane {

ServiceLog::ServiceLog(const runtime::Clock& clock) : clock_(clock) {}

ServiceLog::~ServiceLog() {
  if (file_) std::fclose(file_);
}

std::filesystem::path ServiceLog::folder() { return paths::machineDataDir() / "logs"; }

std::string ServiceLog::fileNameFor(SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char name[40];
  std::snprintf(name, sizeof name, "service-%04d-%02d-%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return name;
}

void ServiceLog::info(const std::string& text) { write("INFO", text, stdout); }
void ServiceLog::error(const std::string& text) { write("ERROR", text, stderr); }

void ServiceLog::write(const char* level, const std::string& text, std::FILE* console) {
  const SystemTime now = clock_.now();
  // Set names, queued commands and servers' error texts are not ours: their
  // terminal controls are shown as escapes, and a line feed too, so that each
  // entry stays one line and no text forges an entry of its own.
  const std::string line = "[" + localIsoString(now) + "] [" + level + "] " + visibleText(text, LineFeeds::escape);
  std::lock_guard<std::mutex> lock(mu_);
  std::fprintf(console, "%s\n", line.c_str());
  std::fflush(console);
  try {
    const std::string name = fileNameFor(now);
    if (!file_ || name != fileName_) {
      if (file_) std::fclose(file_);
      file_ = nullptr;
      createOwnerOnlyFolders(folder());
      file_ = openOwnerOnlyAppend(folder() / name);
      fileName_ = name;
    }
    if (file_) {
      std::fprintf(file_, "%s\n", line.c_str());
      std::fflush(file_);
    }
  } catch (const std::exception&) {
    // The console has the line; a log file that cannot be written is no
    // reason to stop the runner.
  }
}

}  // namespace corvane
