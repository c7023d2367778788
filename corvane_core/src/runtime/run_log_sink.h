#pragma once
// Where a run log's lines go: an append-only file or a sink that discards
// everything. The run logger owns one sink and calls it from one thread at a
// time.

#include <filesystem>
#include <memory>
#include <string_view>

namespace corvane {

class RunLogSink {
 public:
  virtual ~RunLogSink() = default;
  // Hands one complete line to the sink. Lines are buffered; raises on failure.
  virtual void write(std::string_view line) = 0;
  // Pushes buffered lines to their destination; raises on failure.
  virtual void flush() = 0;
  // Releases the destination; raises on failure. Called at most once.
  virtual void close() = 0;
};

// Opens (creating when missing) the file for appending: an existing file of
// the same name is extended, never truncated. Lines are held in a 64 KiB buffer
// and reach the file when it fills and at flush. Raises FileSystemError.
std::unique_ptr<RunLogSink> openAppendFileSink(const std::filesystem::path& path);

// A sink that accepts every write and discards it; flush and close never fail.
std::unique_ptr<RunLogSink> makeNullRunLogSink();

}  // namespace corvane
