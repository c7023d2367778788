#pragma once
// MessageChannel<T>: the queue two threads talk through when they share no
// other state. Messages are moved in by send() and moved out by receive(), so
// after a send the sender holds nothing the receiver sees.
//
// Guarantees: messages from one sender arrive in the order sent; send() never
// blocks (the queue is unbounded); close() wakes every blocked receiver and
// drops the messages not yet received, as closing a port does; after close()
// send() drops its message and returns false and receive() returns nothing.
// Any number of threads may send and receive. Share a channel between the two
// sides through std::shared_ptr.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane {

template <typename T>
class MessageChannel {
 public:
  MessageChannel() = default;
  MessageChannel(const MessageChannel&) = delete;
  MessageChannel& operator=(const MessageChannel&) = delete;

  // Queues the message; false (message dropped) when the channel is closed.
  bool send(T message) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(message));
    }
    cv_.notify_one();
    return true;
  }

  // The next message, waiting as long as it takes; nothing once closed.
  std::optional<T> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return popLocked();
  }

  // The next message, waiting at most the timeout; nothing on timeout or once
  // closed (isClosed() tells them apart).
  template <typename Rep, typename Period>
  std::optional<T> receiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
    return popLocked();
  }

  // The next message if one is waiting; never blocks.
  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  // Ends the channel for both sides. Idempotent.
  void close() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      dropped.swap(queue_);
    }
    cv_.notify_all();
    // The dropped messages are destroyed here, outside the lock.
  }

  bool isClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> popLocked() {
    if (closed_ || queue_.empty()) return std::nullopt;
    std::optional<T> message(std::move(queue_.front()));
    queue_.pop_front();
    return message;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace corvane
