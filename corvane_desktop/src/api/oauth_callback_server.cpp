/*
 * Serves the loopback callback on a background thread and passes its outcome to the thread blocked
 * in waitForCode. The two sides meet in Impl, where a mutex and a condition variable guard a
 * result that is settled once. start must come before redirectUri, since the port is known only
 * after binding, and close stops the server and joins its thread.
 */
#include "api/oauth_callback_server.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "api/api_exception.h"
#include "api/oauth_pkce.h"

namespace corvane {

struct OAuthCallbackServer::Impl {
  httplib::Server http;
  std::thread thread;
  int port = 0;
  // Guards settled, code and error, which request threads write and the waiting thread reads.
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;
  std::optional<std::string> code;
  std::string error;

  void onRequest(const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/auth/callback") {
      res.status = 404;
      return;
    }
    auto param = [&](const char* key) -> std::optional<std::string> {
      if (!req.has_param(key)) return std::nullopt;
      return req.get_param_value(key);
    };
    auto code = param("code");
    auto err = param("error");
    auto description = param("error_description");
    // The description is preferred to the bare error code, and a fixed text stands in when the
    // request carries neither.
    std::string message = description ? *description : err ? *err : "OAuth sign-in failed";
    // A code decides for success even if an error parameter comes with it.
    bool success = code.has_value();
    res.status = success ? 200 : 400;
    res.set_content(oauthCallbackHtml(success, description ? *description : err ? *err : "Unknown error"),
                    "text/html; charset=utf-8");
    std::lock_guard<std::mutex> lock(mu);
    // A repeated callback, such as a page reload, still gets its page but cannot replace the first
    // outcome.
    if (settled) return;
    settled = true;
    if (success) this->code = *code;
    else error = message;
    cv.notify_all();
  }
};

OAuthCallbackServer::OAuthCallbackServer() : impl_(std::make_unique<Impl>()) {
  // One request per connection, so closing never waits on an idle kept-alive browser connection.
  impl_->http.set_keep_alive_max_count(1);
  impl_->http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->onRequest(req, res); });
}

OAuthCallbackServer::~OAuthCallbackServer() { close(); }

void OAuthCallbackServer::start() {
  int port = impl_->http.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw StateError("SupabaseAuth: could not open a loopback port for the sign-in callback");
  impl_->port = port;
  // The wait below returns only once the server is running, so a later stop acts on a live server.
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
  while (!impl_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string OAuthCallbackServer::redirectUri() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/auth/callback";
}

std::string OAuthCallbackServer::waitForCode(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // The predicate is tested before sleeping, so a callback that came earlier is not missed, even
  // with a zero timeout.
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->settled; })) {
    impl_->settled = true;  // a late callback still gets its page but decides nothing
    throw AuthException("OAuth sign-in timed out after 5 minutes. Please try again.");
  }
  if (impl_->code) return *impl_->code;
  throw AuthException(impl_->error);
}

void OAuthCallbackServer::close() {
  // Without a running thread there is nothing to stop, so closing before start or a second time
  // does nothing.
  if (!impl_->thread.joinable()) return;
  impl_->http.stop();
  impl_->thread.join();
}

}  // namespace corvane
