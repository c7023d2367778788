#pragma once
// Shared by the benchmarks of the desktop side's bookkeeping (application
// state, orchestration, background runner): a scratch folder for the whole
// run, and milliseconds since a moment.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvane::bench {

// A fresh folder "<temp>/<prefix>XXXXXX" that PROGRAMDATA, XDG_DATA_HOME and
// HOME point into while it lives, so nothing the benchmark runs writes
// outside it; removed with everything in it at the end.
class BenchScratch {
 public:
  explicit BenchScratch(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a scratch folder " + tmpl);
    path_ = tmpl;
    ::setenv("PROGRAMDATA", (path_ / "programdata").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (path_ / "appdata").c_str(), 1);
    ::setenv("HOME", (path_ / "home").c_str(), 1);
  }
  ~BenchScratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchScratch(const BenchScratch&) = delete;
  BenchScratch& operator=(const BenchScratch&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace corvane::bench
