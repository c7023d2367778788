/*
 * Answers every GET from a manifest and a map of downloads that may be changed while the server
 * runs on its own thread. One catch-all handler records the request and looks up its path under a
 * mutex, then releases it before a download is sent. start() binds before it launches the thread
 * and returns once the server is running, so baseUrl() then holds the real port.
 */
#include "update_server/update_server.h"

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace corvane::standin {

struct UpdateServer::Impl {
  httplib::Server http;
  std::thread thread;
  int port = 0;
  // Guards the manifest fields, downloads and requests, but not thread or port. It is mutable so
  // that the const requests() can lock it.
  mutable std::mutex mu;
  std::string manifest = "{}";
  int manifestStatus = 200;
  std::string manifestType = "application/json";
  std::map<std::string, UpdateDownload> downloads;
  nlohmann::json requests = nlohmann::json::array();
};

namespace {

// Writes the body in pieces, pausing before each piece after the first.
bool writePieces(const UpdateDownload& d, std::size_t offset, httplib::DataSink& sink) {
  // A step of 0 would never advance the loop, so 0 becomes the whole body. A body of 10 bytes with
  // pieces of 4 goes out as 4, 4 and 2.
  const std::size_t piece = d.pieceSize == 0 ? d.body.size() : d.pieceSize;
  for (std::size_t at = offset; at < d.body.size(); at += piece) {
    if (at > 0 && d.pieceDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d.pieceDelayMs));
    const std::size_t n = std::min(piece, d.body.size() - at);
    if (!sink.write(d.body.data() + at, n)) return false;
  }
  return true;
}

}  // namespace

UpdateServer::UpdateServer() : impl_(std::make_unique<Impl>()) {
  // Closes a connection after one response, so an idle client does not keep a worker waiting for
  // its next request.
  impl_->http.set_keep_alive_max_count(1);
  impl_->http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(impl_->mu);
    // Recorded before the lookup, so requests that end in 404 are listed too.
    impl_->requests.push_back({{"method", req.method}, {"path", req.path}});
    if (req.path == "/latest-version.json") {
      res.status = impl_->manifestStatus;
      res.set_content(impl_->manifest, impl_->manifestType);
      return;
    }
    auto it = impl_->downloads.find(req.path);
    if (it == impl_->downloads.end()) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    // The content providers run after this handler has returned. Their shared copy keeps the body
    // alive, and a later setDownload() does not alter a response under way.
    auto d = std::make_shared<UpdateDownload>(it->second);
    lock.unlock();
    switch (d->mode) {
      case UpdateDownload::Mode::status:
        res.status = d->status;
        res.set_content(d->body, "text/plain");
        return;
      case UpdateDownload::Mode::withLength:
        res.set_content_provider(d->body.size(), "application/octet-stream",
                                 [d](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   return writePieces(*d, offset, sink);
                                 });
        return;
      case UpdateDownload::Mode::chunked:
        res.set_chunked_content_provider("application/octet-stream", [d](std::size_t offset, httplib::DataSink& sink) {
          if (!writePieces(*d, offset, sink)) return false;
          // Sends the closing chunk; without it the client would not see the body as complete.
          sink.done();
          return true;
        });
        return;
      case UpdateDownload::Mode::cutShort:
        // Announces more than it sends, then gives up: the connection closes.
        res.set_content_provider(static_cast<std::size_t>(d->statedLength), "application/octet-stream",
                                 [d](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset < d->body.size()) writePieces(*d, offset, sink);
                                   return false;
                                 });
        return;
    }
  });
}

UpdateServer::~UpdateServer() { stop(); }

int UpdateServer::start() { return start(0); }

int UpdateServer::start(int port) {
  if (port == 0) {
    impl_->port = impl_->http.bind_to_any_port("127.0.0.1");
  } else {
    impl_->port = impl_->http.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (impl_->port <= 0) throw std::runtime_error("UpdateServer: cannot bind 127.0.0.1");
  // The wait below matters to stop(): httplib ignores a stop on a server that is not yet running,
  // and join() would then hang.
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
  while (!impl_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return impl_->port;
}

void UpdateServer::stop() {
  // Lets the destructor call stop() again after an explicit stop, or without any start.
  if (!impl_->thread.joinable()) return;
  impl_->http.stop();
  impl_->thread.join();
}

std::string UpdateServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void UpdateServer::setManifest(const std::string& text, int status, const std::string& contentType) {
  std::lock_guard lock(impl_->mu);
  impl_->manifest = text;
  impl_->manifestStatus = status;
  impl_->manifestType = contentType;
}

void UpdateServer::setDownload(const std::string& path, UpdateDownload download) {
  std::lock_guard lock(impl_->mu);
  impl_->downloads[path] = std::move(download);
}

nlohmann::json UpdateServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace corvane::standin
