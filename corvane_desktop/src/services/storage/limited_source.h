#pragma once
// A ByteSource that waits on an upload limiter for every piece it hands out,
// so a streamed upload is paced piece by piece instead of once up front.
// Same threading as the source it wraps.

#include <memory>

#include "net/byte_source.h"
#include "services/storage/rate_limiter.h"

namespace corvane {

class LimitedSource : public ByteSource {
 public:
  LimitedSource(ByteSource& inner, std::shared_ptr<RateLimiter> limiter) : inner_(inner), limiter_(std::move(limiter)) {}
  std::uint64_t size() const override { return inner_.size(); }
  std::size_t read(std::uint8_t* out, std::size_t max) override {
    std::size_t n = inner_.read(out, max);
    if (n > 0 && limiter_) limiter_->acquire(static_cast<std::int64_t>(n));
    return n;
  }
  bool rewind() override { return inner_.rewind(); }

 private:
  ByteSource& inner_;
  std::shared_ptr<RateLimiter> limiter_;
};

}  // namespace corvane
