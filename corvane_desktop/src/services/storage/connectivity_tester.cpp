/*
 * Checks a bucket by sending a small random object through upload, download, comparison and
 * deletion, in that order, and turns the first step that goes wrong into a result naming that
 * step. run() picks the label and builds the uploader, then hands over to test(), which does the
 * exchange. One stopwatch covers the whole exchange and is stopped when the result is built.
 */
#include "services/storage/connectivity_tester.h"

#include <openssl/rand.h>

#include <chrono>
#include <iostream>

#include "services/database/local_db.h"
#include "services/storage/cloud_backend.h"
#include "services/storage/s3_uploader.h"

namespace corvane {

namespace {

class Stopwatch {
 public:
  // The first call freezes the reading; later calls return the same number.
  std::int64_t stop() {
    if (!stopped_) {
      elapsed_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
      stopped_ = true;
    }
    return elapsed_;
  }

 private:
  // Timing begins when the object is constructed, so where a Stopwatch is declared decides what is
  // measured.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool stopped_ = false;
  std::int64_t elapsed_ = 0;
};

ConnectivityResult failure(Stopwatch& watch, const std::string& error, const std::string& detail) {
  ConnectivityResult r;
  r.success = false;
  r.latencyMs = watch.stop();
  r.testedAt = IsoTime::localNow();
  r.error = error;
  r.errorDetail = detail;
  return r;
}

}  // namespace

ConnectivityTester::ConnectivityTester(S3Uploader& uploader, std::string label)
    : uploader_(uploader), label_(std::move(label)) {}

std::string ConnectivityTester::probeKey(const std::string& label, std::int64_t epochMs) {
  std::string safe;
  for (unsigned char c : label) {
    // One "_" per character: UTF-8 continuation bytes add nothing.
    if ((c & 0xC0) == 0x80) continue;
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    safe += keep ? static_cast<char>(c) : '_';
  }
  return "__cv_conntest/" + safe + "-" + std::to_string(epochMs) + ".bin";
}

ConnectivityResult ConnectivityTester::test() {
  Stopwatch watch;
  // Fresh random bytes keep a leftover object or a canned answer from passing the comparison later
  // on.
  Bytes payload(32);
  if (RAND_bytes(payload.data(), static_cast<int>(payload.size())) != 1) {
    return failure(watch, "PUT failed", "No secure random source available");
  }
  std::string key = probeKey(label_, epochMillis(std::chrono::system_clock::now()));
  // Swallows exceptions so that a failed clean-up cannot replace the download error that is about
  // to be returned.
  auto deleteAtBest = [&] {
    try {
      uploader_.deleteObject(key);
    } catch (const std::exception& e) {
      std::cerr << "ConnectivityTester: clean-up of the probe failed: " << e.what() << std::endl;
    }
  };

  try {
    if (!uploader_.putObject(key, payload)) {
      return failure(watch, "PUT failed", "iDrive e2 rejected the upload (non-2xx response).");
    }
  } catch (const std::exception& e) {
    return failure(watch, "PUT failed", e.what());
  }

  std::optional<Bytes> downloaded;
  try {
    downloaded = uploader_.getObject(key);
  } catch (const std::exception& e) {
    // The result is built before the clean-up, so the time spent deleting is not counted in its
    // latency.
    auto r = failure(watch, "GET failed", e.what());
    deleteAtBest();
    return r;
  }
  if (!downloaded) {
    auto r = failure(watch, "GET failed", "Object not found after upload (404).");
    deleteAtBest();
    return r;
  }
  if (*downloaded != payload) {
    auto r = failure(watch, "GET mismatch",
                     "Downloaded bytes do not match uploaded payload (expected " + std::to_string(payload.size()) +
                         " bytes, got " + std::to_string(downloaded->size()) + ").");
    deleteAtBest();
    return r;
  }

  try {
    // Deletion is part of the test: when it is refused the whole result is a failure, although the
    // bytes came back intact.
    if (!uploader_.deleteObject(key)) {
      return failure(watch, "DELETE failed", "iDrive e2 rejected the delete (non-2xx response).");
    }
  } catch (const std::exception& e) {
    return failure(watch, "DELETE failed", e.what());
  }

  ConnectivityResult r;
  r.success = true;
  r.latencyMs = watch.stop();
  r.testedAt = IsoTime::localNow();
  return r;
}

ConnectivityResult ConnectivityTester::run(LocalDb& db, std::shared_ptr<HttpTransport> transport) {
  std::string label = "anonymous";
  try {
    AppSettings settings = db.loadSettings();
    // A missing or empty id keeps "anonymous", as does a load that throws, so unreadable settings
    // do not stop the test.
    if (settings.deviceId && !settings.deviceId->empty()) label = *settings.deviceId;
  } catch (const std::exception& e) {
    std::cerr << "ConnectivityTester: settings could not be read: " << e.what() << std::endl;
  }
  try {
    // Throws when no endpoint is configured; the handler below reports that as a failed upload.
    S3Uploader uploader = S3Config::uploader(std::move(transport));
    return ConnectivityTester(uploader, label).test();
  } catch (const std::exception& e) {
    // No bucket configured: the upload step cannot even start.
    Stopwatch watch;
    return failure(watch, "PUT failed", e.what());
  }
}

}  // namespace corvane
