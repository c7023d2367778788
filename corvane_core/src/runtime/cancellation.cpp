/*
 * Keeps one shared state per token: a flag, a mutex with its condition variable, and the callbacks
 * by id. cancel() sets the flag, then takes the callbacks out one at a time and runs each with the
 * mutex released, while a registration's reset() erases its entry or waits for the one running.
 * The flag is set and callbacks are added under the same mutex, so a callback is either in the map
 * when cancel() drains it or run at once by whenCancelled().
 */
#include "runtime/cancellation.h"

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "common/visible_text.h"

namespace corvane {

namespace detail {

struct CancellationState {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t nextId = 1;
  // Ordered by id, so cancel() runs the callbacks in the order they were registered.
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The callback cancel() is running right now (0: none) and on which thread.
  std::uint64_t runningId = 0;
  std::thread::id runningThread;
};

}  // namespace detail

namespace {

void runCallback(std::function<void()>& callback) {
  try {
    callback();
  } catch (const std::exception& e) {
    std::cerr << "CancellationToken: cancel callback failed: " << oneLineText(e.what()) << "\n";
  } catch (...) {
    std::cerr << "CancellationToken: cancel callback failed: unknown error\n";
  }
}

}  // namespace

CancellationRegistration::CancellationRegistration(std::shared_ptr<detail::CancellationState> state,
                                                   std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
  if (this != &other) {
    // Drops the callback held so far, and may block until it has returned, before taking over the
    // other one.
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancellationRegistration::~CancellationRegistration() { reset(); }

void CancellationRegistration::reset() {
  if (!state_) return;
  // Emptying the members first makes a second reset() do nothing; the local pointer keeps the
  // mutex alive until the lock is released.
  auto state = std::move(state_);
  const std::uint64_t id = id_;
  id_ = 0;
  std::unique_lock lock(state->mu);
  if (state->callbacks.erase(id) > 0) return;
  // The callback may be running on the cancelling thread; the caller is about
  // to free what it uses, so wait for it. From inside the callback itself that
  // would never end, and is not needed.
  if (state->runningId == id && state->runningThread != std::this_thread::get_id()) {
    state->cv.wait(lock, [&] { return state->runningId != id; });
  }
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancellationState>()) {}

void CancellationToken::cancel() const {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  // A later caller returns here, possibly while the first one is still running callbacks.
  if (s.cancelled.load(std::memory_order_relaxed)) return;
  s.cancelled.store(true, std::memory_order_release);
  s.runningThread = std::this_thread::get_id();
  s.cv.notify_all();
  // The map is looked at afresh each round, because reset() may erase entries while the mutex is
  // released. None can be added once the flag is set.
  while (!s.callbacks.empty()) {
    auto it = s.callbacks.begin();
    s.runningId = it->first;
    std::function<void()> callback = std::move(it->second);
    s.callbacks.erase(it);
    lock.unlock();
    runCallback(callback);
    callback = nullptr;  // release what it captured before the waiter in reset() goes on
    lock.lock();
    s.runningId = 0;
    s.cv.notify_all();
  }
}

bool CancellationToken::isCancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

void CancellationToken::throwIfCancelled() const {
  if (isCancelled()) throw BackupCancelledException();
}

CancellationRegistration CancellationToken::whenCancelled(std::function<void()> callback) const {
  if (!callback) return {};
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.cancelled.load(std::memory_order_relaxed)) {
    lock.unlock();
    runCallback(callback);
    return {};
  }
  const std::uint64_t id = s.nextId++;
  s.callbacks.emplace(id, std::move(callback));
  return CancellationRegistration(state_, id);
}

void CancellationToken::waitUntilCancelled() const {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.cancelled.load(std::memory_order_relaxed); });
}

bool CancellationToken::waitFor(std::chrono::steady_clock::duration timeout) const {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  // The predicate is checked again at the time-out, so a token cancelled by then still gives true.
  return s.cv.wait_for(lock, timeout, [&] { return s.cancelled.load(std::memory_order_relaxed); });
}

}  // namespace corvane
