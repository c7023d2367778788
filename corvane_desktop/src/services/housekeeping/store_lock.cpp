#include "services/housekeeping/store_lock.h"

#include <unistd.h>

#include <cstdio>
#include <random>

#include "common/errors.h"
#include "platform/process_liveness.h"
#include "services/housekeeping/housekeeping_log.h"
#include "services/storage/storage_log.h"

namespace corvane {

namespace {

std::string uniqueHex() {
  std::random_device device;
  char text[17];
  std::snprintf(text, sizeof(text), "%08x%08x", static_cast<unsigned>(device()), static_cast<unsigned>(device()));
  return text;
}

}  // namespace

std::unique_ptr<StoreLock> StoreLock::acquire(BackupBackend& backend, const std::string& userId,
                                              const std::string& setId, StoreLockKind kind,
                                              const std::string& runId, StoreLockOptions options) {
  const std::string prefix = locksPrefix(userId, setId);
  LockRecord record;
  record.key = lockKeyFor(prefix, kind, runId, uniqueHex());
  record.kind = kind;
  record.host = localHostName();
  record.pid = static_cast<std::int64_t>(::getpid());
  record.bootId = localBootId();
  record.processStart = processStartTime(record.pid).value_or(0);
  record.runId = runId;
  std::unique_ptr<StoreLock> lock(new StoreLock(backend, prefix, std::move(record), std::move(options)));
  if (!lock->write()) {
    lock->released_ = true;  // nothing stored, nothing to remove
    // The destination's reason, when it gave one, names the cause.
    throw StateError("Could not store the " + std::string(lockKindName(kind)) + " lock " + lock->key() + " on " +
                     backend.name() + (lock->writeFailure_.empty() ? std::string() : ": " + lock->writeFailure_));
  }
  lock->refresher_ = std::thread([raw = lock.get()] { raw->refreshLoop(); });
  return lock;
}

StoreLock::StoreLock(BackupBackend& backend, std::string prefix, LockRecord record, StoreLockOptions options)
    : backend_(backend), prefix_(std::move(prefix)), options_(std::move(options)), record_(std::move(record)) {}

StoreLock::~StoreLock() { release(); }

bool StoreLock::write() {
  std::lock_guard writing(writeMu_);
  if (released_) return false;
  LockRecord record;
  {
    std::lock_guard state(stateMu_);
    record = record_;
  }
  record.timeMs = nowMs();
  const std::string body = lockBody(record);
  bool stored = false;
  takeWriteFailure();  // a reason left from an earlier write is not this one's
  try {
    stored = backend_.put(record.key, ByteSpan(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  } catch (const std::exception& e) {
    writeFailure_ = e.what();
    logHousekeeping("StoreLock: writing " + record.key + " on " + backend_.name() + " threw: " + e.what());
    return false;
  }
  if (!stored) {
    writeFailure_ = takeWriteFailure().value_or("");
    logHousekeeping("StoreLock: writing " + record.key + " on " + backend_.name() + " was refused" +
                    (writeFailure_.empty() ? std::string() : ": " + writeFailure_));
    return false;
  }
  std::lock_guard state(stateMu_);
  if (lastWriteMs_ != 0 && record.timeMs - lastWriteMs_ > options_.lapseAfter.count()) lapsed_ = true;
  lastWriteMs_ = record.timeMs;
  record_.timeMs = record.timeMs;
  return true;
}

bool StoreLock::refresh() { return write(); }

void StoreLock::refreshLoop() {
  std::unique_lock state(stateMu_);
  while (!stopping_) {
    if (wake_.wait_for(state, options_.refreshInterval, [this] { return stopping_; })) break;
    state.unlock();
    write();
    state.lock();
  }
}

void StoreLock::release() {
  {
    std::lock_guard state(stateMu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A refresh still in flight must land before the remove, or it would
  // bring the lock back after its holder is gone.
  if (refresher_.joinable() && refresher_.get_id() != std::this_thread::get_id()) refresher_.join();
  std::lock_guard writing(writeMu_);
  if (released_) return;
  released_ = true;
  try {
    if (!backend_.remove(record_.key)) {
      logHousekeeping("StoreLock: removing " + record_.key + " on " + backend_.name() +
                      " was refused; it counts as stale after " +
                      std::to_string(options_.staleAfter.count() / 1000) + " s");
    }
  } catch (const std::exception& e) {
    logHousekeeping("StoreLock: removing " + record_.key + " on " + backend_.name() + " threw: " + e.what());
  }
}

std::chrono::milliseconds StoreLock::sinceLastWrite() const {
  std::lock_guard state(stateMu_);
  return std::chrono::milliseconds(nowMs() - lastWriteMs_);
}

bool StoreLock::lapsed() const {
  std::lock_guard state(stateMu_);
  return lapsed_ || nowMs() - lastWriteMs_ > options_.lapseAfter.count();
}

void StoreLock::clearLapse() {
  std::lock_guard state(stateMu_);
  lapsed_ = false;
}

void StoreLock::verifyHeld() const {
  if (!lapsed()) return;
  throw StateError("The lock of this run on " + backend_.name() +
                   " could not be kept fresh, so a chunk cleanup may have removed stored data this run reuses; "
                   "no manifest was written. Run the backup again.");
}

}  // namespace corvane
