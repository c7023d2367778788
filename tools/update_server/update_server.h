#pragma once
// UpdateServer: a loopback stand-in of the download server for tests. It
// serves "/latest-version.json" with the text a test sets (or a status, or a
// content type that is not JSON) and downloads at paths the test names:
// with a Content-Length, chunked without one, in slow pieces, cut short (a
// stated length larger than the body, then the connection closes), or a
// refusal with a status. Every request is recorded.
//
// start() and stop() belong to the owning thread; the setters and
// requests() are safe from any thread while it runs.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace corvane::standin {

struct UpdateDownload {
  enum class Mode { withLength, chunked, cutShort, status };
  std::string body;
  Mode mode = Mode::withLength;
  int status = 200;             // Mode::status: the refusal
  std::size_t pieceSize = 0;    // 0: the whole body at once
  int pieceDelayMs = 0;         // pause before each piece after the first
  std::int64_t statedLength = 0;  // Mode::cutShort: the Content-Length announced
};

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Binds 127.0.0.1 on a free port and serves on a thread; returns the port.
  int start();
  // The same on `port` (0: a free one); raises when it cannot bind.
  int start(int port);
  void stop();
  // "http://127.0.0.1:<port>"
  std::string baseUrl() const;

  // The manifest: its text with status 200, or only a status.
  void setManifest(const std::string& text, int status = 200, const std::string& contentType = "application/json");
  // Serves `path` ("/files/x.tar.gz") as described by `download`.
  void setDownload(const std::string& path, UpdateDownload download);

  // {"method", "path"} per request, oldest first.
  nlohmann::json requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::standin
