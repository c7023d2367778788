#pragma once
// A ByteSource that waits on an upload limiter for every piece it hands out,
// so a streamed upload is paced piece by piece instead of once up front, and
// counts each piece on the upload meter, when given, once it may go. With
// a cancellation token it raises BackupCancelledException before the next
// piece (and out of a paced wait) once the run is cancelled, which ends the
// upload the way any failing source does: nothing is stored.
// Same threading as the source it wraps.

#include <memory>
#include <optional>

#include "net/byte_source.h"
#include "services/storage/rate_limiter.h"
#include "services/storage/upload_meter.h"

namespace corvane {

class LimitedSource : public ByteSource {
 public:
  LimitedSource(ByteSource& inner, std::shared_ptr<RateLimiter> limiter,
                std::optional<CancellationToken> cancel = std::nullopt, std::shared_ptr<UploadMeter> meter = nullptr)
      : inner_(inner), limiter_(std::move(limiter)), cancel_(std::move(cancel)), meter_(std::move(meter)) {}
  std::uint64_t size() const override { return inner_.size(); }
  std::size_t read(std::uint8_t* out, std::size_t max) override {
    throwIfCancelled(cancel_);
    std::size_t n = inner_.read(out, max);
    if (n > 0 && limiter_) limiter_->acquire(static_cast<std::int64_t>(n), cancel_);
    if (n > 0 && meter_) meter_->add(n);
    return n;
  }
  bool rewind() override { return inner_.rewind(); }

 private:
  ByteSource& inner_;
  std::shared_ptr<RateLimiter> limiter_;
  std::optional<CancellationToken> cancel_;
  std::shared_ptr<UploadMeter> meter_;
};

}  // namespace corvane
