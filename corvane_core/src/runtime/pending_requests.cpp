/*
 * Pairs answers with waiting requests through promises kept in a map by id. add() stores a promise
 * and gives out its future; settle() reads an answer and passes it to complete() or fail(), which
 * both get the promise from take(). Because take() removes the entry under the lock, only one
 * caller can win a given id, and no promise is set twice.
 */
#include "runtime/pending_requests.h"

#include <optional>

#include "common/errors.h"

namespace corvane {

PendingRequests::Request PendingRequests::add() {
  std::lock_guard lock(mu_);
  const std::int64_t id = ++lastId_;
  auto [it, inserted] = pending_.emplace(id, std::promise<Message>());
  // The future is taken before the lock is released, since failAll() on another thread could then
  // remove the entry.
  return Request{id, it->second.get_future()};
}

bool PendingRequests::settle(const Message& answer) {
  const std::optional<std::int64_t> id = integerField(answer, "requestId");
  if (!id) return false;
  const auto error = answer.find("error");
  // A null error counts as success. An error that is not text is passed on as its JSON form, so 7
  // becomes "7".
  if (error != answer.end() && !error->is_null()) {
    const std::string text = error->is_string() ? error->get<std::string>() : error->dump();
    return fail(*id, std::make_exception_ptr(StateError(text)));
  }
  return complete(*id, answer);
}

bool PendingRequests::complete(std::int64_t id, Message answer) {
  std::optional<std::promise<Message>> promise = take(id);
  if (!promise) return false;
  // Fulfilled outside the lock: a waiter woken here may add its next request at once.
  promise->set_value(std::move(answer));
  return true;
}

bool PendingRequests::fail(std::int64_t id, std::exception_ptr error) {
  std::optional<std::promise<Message>> promise = take(id);
  if (!promise) return false;
  promise->set_exception(std::move(error));
  return true;
}

std::optional<std::promise<Message>> PendingRequests::take(std::int64_t id) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  std::promise<Message> promise = std::move(it->second);
  pending_.erase(it);
  return promise;
}

void PendingRequests::failAll(std::exception_ptr error) {
  std::map<std::int64_t, std::promise<Message>> pending;
  {
    std::lock_guard lock(mu_);
    pending.swap(pending_);
  }
  // Outside the lock, so a woken waiter can call add() at once; a request added after the swap is
  // not failed.
  for (auto& [id, promise] : pending) promise.set_exception(error);
}

std::size_t PendingRequests::size() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace corvane
