/*
 * Implements the two destinations for run log lines: a buffered append-only file and a sink that
 * discards its input. The file sink owns its stream from construction until close or destruction,
 * and reports failures as exceptions carrying the path and error number.
 */
#include "runtime/run_log_sink.h"

#include <cerrno>
#include <cstdio>

#include "common/errors.h"
#include "platform/owner_only.h"

namespace corvane {

namespace {

class AppendFileSink : public RunLogSink {
 public:
  AppendFileSink(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {
    // A large buffer keeps a chatty run from making one system call per line.
    std::setvbuf(file_, nullptr, _IOFBF, 64 * 1024);
  }
  // Closing also writes out buffered text, but the result is ignored, since a destructor must not
  // throw.
  ~AppendFileSink() override {
    if (file_) std::fclose(file_);
  }

  void write(std::string_view line) override {
    if (!file_) throw StateError("run log file is closed");
    // Cleared first so that a leftover error number is not reported; a short write that sets none
    // becomes EIO.
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
      throw FileSystemError("write failed", path_, errno ? errno : EIO);
    }
  }

  void flush() override {
    if (!file_) return;
    if (std::fflush(file_) != 0) throw FileSystemError("flush failed", path_, errno ? errno : EIO);
  }

  void close() override {
    if (!file_) return;
    std::FILE* f = file_;
    // Cleared before fclose, because a stream is unusable after fclose even when that fails, and
    // the destructor must not close it again.
    file_ = nullptr;
    if (std::fclose(f) != 0) throw FileSystemError("close failed", path_, errno ? errno : EIO);
  }

 private:
  std::FILE* file_;
  std::string path_;
};

class NullIOSink : public RunLogSink {
 public:
  void write(std::string_view) override {}
  void flush() override {}
  void close() override {}
};

}  // namespace

std::unique_ptr<RunLogSink> openAppendFileSink(const std::filesystem::path& path) {
  // "e" keeps the descriptor out of the outside tools a run starts.
  std::FILE* f = openOwnerOnlyAppend(path);
  if (!f) throw FileSystemError("Cannot open file", path.string(), errno ? errno : EIO);
  return std::make_unique<AppendFileSink>(f, path.string());
}

std::unique_ptr<RunLogSink> makeNullRunLogSink() { return std::make_unique<NullIOSink>(); }

}  // namespace corvane
