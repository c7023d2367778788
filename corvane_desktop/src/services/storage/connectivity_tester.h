#pragma once
// ConnectivityTester: proves that the built-in cloud bucket works end to
// end. It uploads a 32-byte random probe "__cv_conntest/<label>-<epoch ms>.bin",
// downloads it, compares it and deletes it, timing the exchange, and reports
// a ConnectivityResult; it never raises. Nothing is retried; after a failed
// upload nothing is deleted, after a failed download or mismatch the probe is
// deleted at best. Blocking (four round trips); one test at a time per
// tester, any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "models/connectivity_result.h"
#include "net/http_transport.h"

namespace corvane {

class LocalDb;
class S3Uploader;

class ConnectivityTester {
 public:
  ConnectivityTester(S3Uploader& uploader, std::string label);

  ConnectivityResult test();

  // Runs the test against the built-in bucket, labelled with the stored
  // device id ("anonymous" when there is none or the settings cannot be read).
  static ConnectivityResult run(LocalDb& db, std::shared_ptr<HttpTransport> transport = defaultHttpTransport());

  // "__cv_conntest/<label with every character outside A-Z a-z 0-9 - made _>-<ms>.bin"
  static std::string probeKey(const std::string& label, std::int64_t epochMs);

 private:
  S3Uploader& uploader_;
  std::string label_;
};

}  // namespace corvane
