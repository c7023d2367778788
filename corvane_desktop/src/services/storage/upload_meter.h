#pragma once
// UploadMeter counts the bytes a backend sends to its destination, as they
// leave the upload limiter (or, without a limit, as they go out), so that a
// run's progress can show what the destination holds rather than what was
// read. A backend adds to it before every piece it sends (BackupBackend's
// awaitUpload and the paced sources of the cloud kinds); a retried piece
// counts again. A watcher hears the new total after every addition while
// its Watch lives.
//
// Thread-safe: any thread adds; the watcher is called under the meter's lock,
// one call at a time, on the adding thread, and must not add to the meter
// itself. Cost: a lock per piece sent.

#include <cstdint>
#include <functional>
#include <mutex>

namespace corvane {

class UploadMeter {
 public:
  using Watcher = std::function<void(std::uint64_t total)>;

  // Ends the watch it was given by when it goes (or is reset).
  class Watch {
   public:
    Watch() = default;
    explicit Watch(UploadMeter* meter) : meter_(meter) {}
    Watch(Watch&& other) noexcept : meter_(other.meter_) { other.meter_ = nullptr; }
    Watch& operator=(Watch&& other) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { reset(); }
    void reset();

   private:
    UploadMeter* meter_ = nullptr;
  };

  void add(std::uint64_t bytes);
  std::uint64_t total() const;
  // `watcher` hears every addition until the returned Watch ends; a new watch
  // replaces an earlier one.
  [[nodiscard]] Watch watch(Watcher watcher);

 private:
  mutable std::mutex mu_;
  std::uint64_t total_ = 0;
  Watcher watcher_;
};

}  // namespace corvane
