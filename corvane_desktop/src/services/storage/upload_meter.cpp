#include "services/storage/upload_meter.h"

#include <utility>

namespace corvane {

UploadMeter::Watch& UploadMeter::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    reset();
    meter_ = other.meter_;
    other.meter_ = nullptr;
  }
  return *this;
}

void UploadMeter::Watch::reset() {
  if (!meter_) return;
  std::lock_guard lock(meter_->mu_);
  meter_->watcher_ = nullptr;
  meter_ = nullptr;
}

void UploadMeter::add(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  total_ += bytes;
  if (watcher_) watcher_(total_);
}

std::uint64_t UploadMeter::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

UploadMeter::Watch UploadMeter::watch(Watcher watcher) {
  std::lock_guard lock(mu_);
  watcher_ = std::move(watcher);
  return Watch(this);
}

}  // namespace corvane
