#pragma once
// The background runner's log: each line "[<local ISO-8601 time>] [INFO] <text>"
// (or [ERROR]) goes to standard output (INFO) or standard error (ERROR) and
// is appended to <machine-wide>/Corvane/logs/service-YYYY-MM-DD.log, a new
// file for each local day of the clock. A line that cannot be stored still
// reaches the console; lines keep the order they were written in. The text
// passes the visible-text rule with its line feeds escaped: one entry, one
// line, with no terminal control of whoever wrote the names in it.
//
// Thread-safe; one write and one flush per line.

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "services/runtime/clock.h"

namespace corvane {

class ServiceLog {
 public:
  explicit ServiceLog(const runtime::Clock& clock);
  ~ServiceLog();
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  void info(const std::string& text);
  void error(const std::string& text);

  // <machine-wide>/Corvane/logs
  static std::filesystem::path folder();
  // "service-YYYY-MM-DD.log" of the local day of `t`.
  static std::string fileNameFor(SystemTime t);

 private:
  void write(const char* level, const std::string& text, std::FILE* console);

  const runtime::Clock& clock_;
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  std::string fileName_;
};

}  // namespace corvane
