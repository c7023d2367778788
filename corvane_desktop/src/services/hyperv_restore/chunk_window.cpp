#include "services/hyperv_restore/chunk_window.h"

#include <algorithm>

namespace corvane {

ChunkWindow::ChunkWindow(std::size_t count, std::size_t threads, std::size_t window, Open open)
    : count_(count),
      window_(std::max<std::size_t>(1, window)),
      wakeBatch_(std::max<std::size_t>(1, window_ / 4)),
      open_(std::move(open)),
      slots_(window_) {
  const std::size_t n = count == 0 ? 0 : std::clamp<std::size_t>(threads, 1, count);
  threads_.reserve(n);
  try {
    for (std::size_t t = 0; t < n; ++t) threads_.emplace_back([this] { work(); });
  } catch (...) {
    // A thread that cannot start: stop the ones that did before raising.
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    workerCv_.notify_all();
    for (std::thread& t : threads_) t.join();
    throw;
  }
}

ChunkWindow::~ChunkWindow() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  workerCv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

const OpenedChunk& ChunkWindow::take(std::size_t index) {
  Slot& slot = slots_[index % window_];
  bool openHere = false;
  {
    std::unique_lock lock(mu_);
    if (next_ == index) {
      // No thread has started it (they are all busy or not yet awake):
      // opening it here is sooner than waiting for one.
      next_ = index + 1;
      openHere = true;
    } else {
      awaited_ = index;
      writerCv_.wait(lock, [&] { return slot.ready; });
      awaited_ = static_cast<std::size_t>(-1);
    }
  }
  if (openHere) {
    slot.error = nullptr;
    try {
      open_(index, slot.chunk);
    } catch (...) {
      slot.error = std::current_exception();
    }
    slot.ready = true;
  }
  if (slot.error) std::rethrow_exception(slot.error);
  return slot.chunk;
}

void ChunkWindow::release(std::size_t index) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    slots_[index % window_].ready = false;
    released_ = index + 1;
    // Waking a thread costs the writer a system call and often its processor
    // (the woken thread tends to be placed where its waker runs): wake one
    // only once a few slots are free and no wake-up is under way; it wakes
    // the next itself.
    const std::size_t free = claimable();
    if (sleeping_ > 0 && !wakePending_ && free > 0 && free >= std::min(wakeBatch_, count_ - next_)) {
      wakePending_ = true;
      wake = true;
    }
  }
  if (wake) workerCv_.notify_one();
}

void ChunkWindow::work() {
  for (;;) {
    std::size_t index = 0;
    bool wakeAnother = false;
    {
      std::unique_lock lock(mu_);
      while (!stop_ && next_ < count_ && claimable() == 0) {
        ++sleeping_;
        workerCv_.wait(lock);
        --sleeping_;
        wakePending_ = false;
      }
      if (stop_ || next_ >= count_) return;
      index = next_++;
      if (sleeping_ > 0 && !wakePending_ && claimable() > 0) {
        wakePending_ = true;
        wakeAnother = true;
      }
    }
    if (wakeAnother) workerCv_.notify_one();
    // The slot is this thread's alone until it is marked ready.
    Slot& slot = slots_[index % window_];
    slot.error = nullptr;
    try {
      open_(index, slot.chunk);
    } catch (...) {
      slot.error = std::current_exception();
    }
    bool awaited = false;
    {
      std::lock_guard lock(mu_);
      slot.ready = true;
      awaited = awaited_ == index;
    }
    if (awaited) writerCv_.notify_one();
  }
}

std::size_t ChunkWindow::claimable() const {
  return std::min(count_, released_ + window_) - std::min(next_, std::min(count_, released_ + window_));
}

}  // namespace corvane
