#pragma once
// Encodes one manifest into the bytes a backup run stores, off the caller's
// thread: a one-shot worker thread receives the manifest, the data key and
// the envelope fields, and replies with the file bytes or an error text.
//
// Blocking; any thread may call it. The worker shares nothing mutable with
// its caller: the manifest, key bytes and wrapped key are copied into the
// request, the key copy is zeroed when the worker drops it, and the worker
// is joined before the call returns, on success and on every failure.
// Costs the manifest three times in memory (object, JSON text, blob).

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "services/keys/kdf_params.h"
#include "services/keys/secret_bytes.h"

namespace corvane {

using Json = nlohmann::ordered_json;

// Without a data key: the compact JSON of the manifest (kdfParams ignored).
// With one: the compact JSON of the body-encrypted envelope, version 2 when a
// wrapped key is given, else 1. Failures raise StateError:
//   "manifest encode failed: <worker's error>"
//   "manifest encode isolate crashed: <error>"
//   "manifest encode isolate exited before producing a result"
Bytes encodeManifestIsolated(const Json& manifest, const std::optional<KdfParams>& kdfParams,
                             const std::optional<Bytes>& dataKey, const std::optional<Bytes>& wrappedDataKey);

// What the worker receives. reply() may be called once; later calls and
// calls after the starter has its answer are ignored.
struct ManifestEncodeRequest {
  Json manifest;
  std::optional<SecretBytes> dataKey;
  std::optional<Json> kdfParams;
  std::optional<Bytes> wrappedDataKey;
  std::function<void(bool ok, Bytes bytes, std::string message)> reply;
};

// The worker's body in production: encodes and replies "ok" or "error".
void manifestEncodeWorkerEntry(ManifestEncodeRequest& request);

// encodeManifestIsolated with another worker body, so tests can make the
// worker throw or exit without replying.
Bytes encodeManifestWithWorker(const Json& manifest, const std::optional<KdfParams>& kdfParams,
                               const std::optional<Bytes>& dataKey, const std::optional<Bytes>& wrappedDataKey,
                               const std::function<void(ManifestEncodeRequest&)>& workerEntry);

}  // namespace corvane
