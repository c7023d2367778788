#pragma once
// PendingRequests: the requests one side of a worker protocol has sent and
// whose answers it still awaits, keyed by integer request id.
//
// Ids start at 1 and grow by one per request. An answer is a map carrying
// "requestId"; answers whose id is not an integer or not pending are ignored,
// and an answer with a non-null "error" fails its request with a StateError
// carrying that text (failures cross as text). At shut-down every request not
// yet answered is failed at once.
//
// Thread safety: any thread may add, settle or fail requests; the waiting side
// blocks on the std::future it got from add().

#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "runtime/message.h"

namespace corvane {

class PendingRequests {
 public:
  struct Request {
    std::int64_t id;
    std::future<Message> reply;
  };

  // Registers the next request id.
  Request add();

  // Settles the request the answer names; false when the answer was ignored.
  bool settle(const Message& answer);
  // Completes a request with a given answer; false when it is not pending.
  bool complete(std::int64_t id, Message answer);
  // Fails a request; false when it is not pending.
  bool fail(std::int64_t id, std::exception_ptr error);
  // Fails every pending request with the error and forgets them.
  void failAll(std::exception_ptr error);

  std::size_t size() const;

 private:
  // Removes a pending request and hands over its promise, so the caller
  // settles it outside the lock; nothing when it is not pending.
  std::optional<std::promise<Message>> take(std::int64_t id);

  mutable std::mutex mu_;
  std::int64_t lastId_ = 0;
  std::map<std::int64_t, std::promise<Message>> pending_;
};

}  // namespace corvane
