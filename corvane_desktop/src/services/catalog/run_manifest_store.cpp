#include "services/catalog/run_manifest_store.h"

#include <chrono>
#include <optional>

#include "common/errors.h"
#include "common/time_format.h"
#include "runtime/run_log.h"
#include "services/catalog/run_numbers.h"
#include "services/storage/read_back.h"
#include "services/storage/storage_log.h"

namespace corvane {

namespace {

void checkReadBack(const RunManifestStoreRequest& r, const std::string& key) {
  BackupBackend& backend = *r.readBackFrom;
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<std::string> mismatch;
  // A read damaged on the way proves nothing: a second, fresh read decides.
  for (int read = 0; read < 2; ++read) {
    const std::unique_ptr<ByteSource> written = r.written();
    // No bytes to compare: the destination took the manifest's file itself
    // (a folder links it into place); it must still be there, whole.
    mismatch = written ? readBackMismatch(backend, key, *written) : storedLengthMismatch(backend, key, r.sizeBytes);
    r.log.backend("read_back", key, millisecondsSince(t0), {.sizeBytes = r.sizeBytes, .error = mismatch});
    if (!mismatch) return;
  }
  if (mismatch->starts_with("it reads back")) {
    // Ours, and shown wrong: it must not stand as a point.
    try {
      if (!backend.remove(key)) r.log.error("manifest " + key + " that reads back wrong not removed");
    } catch (const std::exception& e) {
      r.log.error("manifest " + key + " that reads back wrong not removed: " + e.what());
    }
  }
  throw StateError("The manifest at " + key + " was stored on " + backend.name() + " but " + *mismatch +
                   "; this run's restore point cannot be listed or restored, so the backup is not complete");
}

}  // namespace

std::string storeRunManifest(const RunManifestStoreRequest& r) {
  // A clock set back while the run ran named the run by a start it no
  // longer tells: the point is named by its start as the clock now reads.
  r.number.followClockSetBack();
  if (r.readBackFrom) {
    // What a later refusal relies on is recorded before the point exists.
    try {
      r.readBackFrom->beforeManifest();
    } catch (const std::exception& e) {
      r.log.error(std::string("manifest not written: ") + e.what());
      throw StateError("The manifest was not written to " + r.readBackFrom->name() + ": " + e.what());
    }
  }
  for (int attempt = 0;; ++attempt) {
    if (attempt == 1000) throw StateError("No free manifest name found after 1000 attempts");
    const std::string key = r.keyFor(r.number.value());
    if (r.beforeAttempt) r.beforeAttempt(key);
    if (r.readBackFrom) {
      // What tells this machine's points from another writer's is recorded
      // before the point can exist.
      try {
        r.readBackFrom->beforeManifestCreate(key);
      } catch (const std::exception& e) {
        r.log.error(std::string("manifest not written: ") + e.what());
        throw StateError("The manifest was not written to " + r.readBackFrom->name() + ": " + e.what());
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    CreateOutcome outcome = CreateOutcome::failed;
    std::optional<std::string> thrown;
    takeWriteFailure();  // a reason left from an earlier write is not this one's
    try {
      outcome = r.create(key);
    } catch (const TransportError& e) {
      r.log.error(r.threwText + e.what());
      thrown = "the upload to " + (r.readBackFrom ? r.readBackFrom->name() : std::string("the destination")) +
               " failed on every try: " + networkFailureText(e);
    } catch (const std::exception& e) {
      r.log.error(r.threwText + e.what());
      thrown = e.what();
    }
    r.log.backend("put", key, millisecondsSince(t0),
                  {.sizeBytes = r.sizeBytes,
                   .error = outcome == CreateOutcome::created
                                ? std::nullopt
                                : std::optional<std::string>(thrown.value_or(
                                      outcome == CreateOutcome::taken ? "name taken" : "returned false"))});
    if (outcome == CreateOutcome::taken) {
      r.number.skipTaken();
      continue;
    }
    if (outcome != CreateOutcome::created) {
      // The system's reason, when the destination noted one, names the cause.
      const std::optional<std::string> reason = takeWriteFailure();
      throw StateError("Failed to write manifest at " + key + ": " +
                       thrown.value_or(reason ? *reason : std::string("backend.put returned false")));
    }
    r.number.markTaken();
    if (r.readBackFrom) r.readBackFrom->afterManifestCreated(key);
    if (r.readBackFrom && r.written) checkReadBack(r, key);
    return key;
  }
}

}  // namespace corvane
