#pragma once
// CancellationToken: the one-shot stop request of a backup or restore run.
//
// The party that starts a run creates a token, hands a copy to the runner and
// calls cancel() when the user asks to stop. A token is a cheap handle onto
// shared state: copies see the same request. Once cancelled it stays cancelled;
// there is no reset and no reason text.
//
// Thread safety: every operation may be called from any thread. isCancelled()
// is one atomic load, so checkpoints in tight loops cost nothing measurable.
// Callbacks registered with whenCancelled() run once, on the thread that calls
// cancel() (or on the registering thread when the token is already
// cancelled), after the state has changed and without any lock of the token
// held, so a callback may use the token freely. Callbacks should be short
// (typically: send a message to a worker).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace corvane {

namespace detail {
struct CancellationState;
}

// Keeps a whenCancelled() callback registered. Destroying or reset()ting it
// removes the callback; when the callback is running on another thread at that
// moment, reset() waits until it has returned, so whatever the callback uses may
// be destroyed right after. Move-only.
class CancellationRegistration {
 public:
  CancellationRegistration() = default;
  CancellationRegistration(CancellationRegistration&& other) noexcept;
  CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
  CancellationRegistration(const CancellationRegistration&) = delete;
  CancellationRegistration& operator=(const CancellationRegistration&) = delete;
  ~CancellationRegistration();

  void reset();

 private:
  friend class CancellationToken;
  CancellationRegistration(std::shared_ptr<detail::CancellationState> state, std::uint64_t id);

  std::shared_ptr<detail::CancellationState> state_;
  std::uint64_t id_ = 0;
};

class CancellationToken {
 public:
  // A new token, not cancelled.
  CancellationToken();

  // Requests the stop. A second or later call does nothing. Never raises.
  void cancel() const;
  // True from the moment the first cancel() call changed the state (before any
  // callback runs).
  bool isCancelled() const;
  // Raises BackupCancelledException("Backup cancelled by user") when cancelled.
  void throwIfCancelled() const;

  // Runs the callback once when the token is cancelled: at once, on this
  // thread, when it is cancelled already. A callback that raises is logged and
  // otherwise ignored. Keep the registration for as long as the callback may run.
  [[nodiscard]] CancellationRegistration whenCancelled(std::function<void()> callback) const;

  // Blocks until the token is cancelled.
  void waitUntilCancelled() const;
  // Blocks until the token is cancelled or the timeout passes; returns isCancelled().
  bool waitFor(std::chrono::steady_clock::duration timeout) const;

  // True when both handles refer to the same token.
  bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<detail::CancellationState> state_;
};

// Runners take an optional token: absent means the run cannot be cancelled.
inline bool isCancelled(const std::optional<CancellationToken>& cancelToken) {
  return cancelToken && cancelToken->isCancelled();
}
inline void throwIfCancelled(const std::optional<CancellationToken>& cancelToken) {
  if (cancelToken) cancelToken->throwIfCancelled();
}

}  // namespace corvane
