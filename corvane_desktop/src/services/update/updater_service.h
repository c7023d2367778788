#pragma once
// UpdaterService: turns an UpdateInfo into a downloaded (and, where this
// build can, applied) release, reporting UpdateProgress events as it goes.
//
// This build carries the download step and the download-only flow (Linux
// tar.gz and macOS zip): the file named by the manifest is streamed into the
// user's Downloads folder ($HOME/Downloads, else $HOME, else /tmp) as
// "corvane-windows-<version>.tar.gz" (or ".zip"). The Windows flows (stage,
// extract, verify, apply script) are not part of this build and end in an
// error event.
//
// The download is written to "<file>.part" and renamed into place only when
// complete: a body of another length than the reply's Content-Length, or
// than the manifest's size whatever the reply stated (a body longer than
// that size is cut off as it arrives), a broken connection or a write
// failure ends in an error event and leaves no file.
// It has a connect time-out and an idle time-out (no byte for a while).
// Progress events are throttled to one per 100 ms, plus the first and the
// final one. Every failure of a step becomes the last event (phase error)
// instead of an exception. Blocking; one run at a time; any thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "net/http_transport.h"
#include "services/update/update_info.h"

namespace corvane {

class UpdaterService {
 public:
  using Listener = std::function<void(const UpdateProgress&)>;

  struct Options {
    std::shared_ptr<HttpTransport> transport;  // null: libcurl
    std::chrono::milliseconds connectTimeout{30000};
    std::chrono::milliseconds idleTimeout{60000};
    std::chrono::milliseconds progressInterval{100};
  };

  // Runs the flow of the update's install type and sends each event to `listener`.
  static void launchUpdateWithProgress(const UpdateInfo& info, const Listener& listener);
  static void launchUpdateWithProgress(const UpdateInfo& info, const Listener& listener, const Options& options);

  // Streams `url` into `target` (see above); raises on failure after sending
  // the error-free events that came before. Used by every flow.
  static void streamDownload(const std::filesystem::path& target, std::int64_t expectedSize, const std::string& url,
                             const Listener& listener, const Options& options);

  // "Downloaded <count> of <total>" or "Downloaded <count>" in B / KB / MB.
  static std::string downloadMessage(std::int64_t count, std::int64_t total);
  static std::string sizeText(std::int64_t bytes);

  // The folder of the download-only flow.
  static std::filesystem::path downloadsFolder();
};

}  // namespace corvane
