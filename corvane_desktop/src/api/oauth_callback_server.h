#pragma once
// The loopback end of the browser sign-in: an HTTP server on 127.0.0.1 at a
// port the system picks, answering "/auth/callback" with the success or
// failure page and handing the outcome (an authorisation code, or an
// AuthException) to the one waiting caller. Any other path gets 404 and
// changes nothing; only the first deciding request settles the outcome.
// start/wait/close belong to one thread; requests are served on the server's
// own threads. Costs one listening socket and a small thread pool while open.

#include <chrono>
#include <memory>
#include <string>

namespace corvane {

class OAuthCallbackServer {
 public:
  OAuthCallbackServer();
  ~OAuthCallbackServer();  // closes
  OAuthCallbackServer(const OAuthCallbackServer&) = delete;
  OAuthCallbackServer& operator=(const OAuthCallbackServer&) = delete;

  // Binds and starts serving; raises StateError when no port can be bound.
  void start();
  // "http://127.0.0.1:<port>/auth/callback"
  std::string redirectUri() const;
  // Waits until a callback decided or `timeout` passed. Returns the code;
  // raises the callback's AuthException, or AuthException
  // "OAuth sign-in timed out after 5 minutes. Please try again." on time-out.
  std::string waitForCode(std::chrono::milliseconds timeout);
  // Stops serving once the page of the deciding request has been sent.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
