#include "services/housekeeping/store_lock.h"

#include <unistd.h>

#include <cstdio>
#include <random>

#include "common/errors.h"
#include "platform/installation_id.h"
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
  try {
    record.installation = thisProcessHolder().installation;
  } catch (const std::exception& e) {
    // Without it the lock reads as an older version's: judged by its time
    // wherever this host, boot and start do not prove it this machine's.
    logHousekeeping(std::string("StoreLock: this installation's id is unknown (") + e.what() +
                    "); the lock names its host only");
  }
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
  // A refresh first looks whether the lock is still there: a cleanup that
  // took it for stale (a clock outside the tolerated skew) removed it, and
  // writing it back would hide that from the run.
  bool wasWritten = false;
  {
    std::lock_guard state(stateMu_);
    wasWritten = lastWriteMs_ != 0;
  }
  if (wasWritten) checkStillHeld("refresh");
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

bool StoreLock::lost() const {
  std::lock_guard state(stateMu_);
  return lost_;
}

void StoreLock::clearLapse() {
  std::lock_guard state(stateMu_);
  lapsed_ = false;
}

StoreLock::Presence StoreLock::checkStillHeld(const std::string& when) const {
  LockRecord mine;
  {
    std::lock_guard state(stateMu_);
    mine = record_;
  }
  ObjectRead read;
  try {
    read = backend_.read(mine.key);
  } catch (const std::exception& e) {
    read = ObjectRead::failed(e.what());
  }
  Presence presence = Presence::unknown;
  std::string why;
  if (read.status == ObjectStatus::absent) {
    presence = Presence::lost;
    why = "it is gone";
  } else if (read.status == ObjectStatus::found) {
    const std::optional<LockRecord> stored = parseLock(mine.key, read.bytes);
    presence = stored && sameHolder(*stored, mine) ? Presence::held : Presence::lost;
    if (presence == Presence::lost) why = "another holder's body is stored under its key";
  } else {
    logHousekeeping("StoreLock: could not read " + mine.key + " on " + backend_.name() + " (" + when +
                    "): " + (read.detail.empty() ? "unknown error" : read.detail));
  }
  if (presence == Presence::lost) {
    std::lock_guard state(stateMu_);
    if (!lost_) {
      lost_ = true;
      logHousekeeping("StoreLock: " + mine.key + " on " + backend_.name() + " was removed while held (" + why +
                      ", seen at " + when + "): a chunk cleanup elsewhere took it for stale");
    }
  }
  return presence;
}

void StoreLock::verifyHeld() const {
  if (lapsed()) {
    throw StateError("The lock of this run on " + backend_.name() +
                     " could not be kept fresh, so a chunk cleanup may have removed stored data this run reuses; "
                     "no manifest was written. Run the backup again.");
  }
  checkStillHeld("before the manifest");
  bool lost = false;
  {
    std::lock_guard state(stateMu_);
    lost = lost_;
  }
  if (lost) throw StateError(lostMessage("no manifest was written"));
  // A read that failed proves nothing either way (logged): the refreshes,
  // which read it too, found it in place, and its writes kept it fresh.
}

void StoreLock::verifyHeldAfter(const std::string& manifestKey) const {
  checkStillHeld("after the manifest");
  bool lost = false;
  {
    std::lock_guard state(stateMu_);
    lost = lost_;
  }
  if (!lost) return;
  // The cleanup that removed the lock may have listed the manifests before
  // this one was stored, and may delete what it references: the point is
  // not kept.
  std::string removal;
  try {
    if (backend_.remove(manifestKey)) {
      removal = "the restore point it wrote (" + manifestKey + ") was removed again";
    } else {
      removal = "removing the restore point it wrote (" + manifestKey + ") was refused; do not rely on it";
    }
  } catch (const std::exception& e) {
    removal = "removing the restore point it wrote (" + manifestKey + ") failed (" + e.what() +
              "); do not rely on it";
  }
  logHousekeeping("StoreLock: " + removal);
  throw StateError(lostMessage(removal));
}

std::string StoreLock::lostMessage(const std::string& outcome) const {
  return "The lock of this run on " + backend_.name() +
         " was removed while it ran: a chunk cleanup on another machine took it for stale (the clocks of the "
         "machines sharing this destination may differ by more than 15 minutes), so stored data this run reuses "
         "may be gone; " + outcome + ". Run the backup again.";
}

}  // namespace corvane
