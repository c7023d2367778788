#pragma once
// BackupBackend: one storage destination seen as a flat store of opaque byte
// objects under text keys relative to the destination's root ("/" is the
// only separator, no leading "/"). Backups write through it; restores,
// listings, pruning, collection and key rotation read through it.
//
// Absent, empty and failed are three different answers:
//  - absent: the object (or the requested range of it) is definitely not
//    there: get/getRange give std::nullopt;
//  - empty: a zero-length range is an empty byte array, never absent;
//  - failed: the destination could not be read (refused, unreachable, a
//    server error, a short body). get/getRange raise StorageError (or the
//    transport's TransportError) so a failure never passes for a missing
//    object; read/readRange report it as ObjectStatus::failed without raising.
// list() gives an empty list when the listing fails (logged); callers that
// must tell "nothing there" from "could not list" use listChecked(), or
// listWhole(), which raises.
// put/putStream/remove give false when the destination refuses and raise when
// the transport fails (after its retries).
//
// Threads: every operation blocks; backends keep no state between
// operations besides the limiter, so any number of threads may call one
// backend at once. Cost: one or a few requests (or file operations) per call.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/errors.h"
#include "net/byte_source.h"
#include "services/storage/object_read.h"
#include "services/storage/rate_limiter.h"
#include "services/storage/upload_meter.h"

namespace corvane {

// The answer of an exclusive creation (BackupBackend::create...).
enum class CreateOutcome {
  created,  // stored; no object of the key existed
  taken,    // an object of the key exists; nothing was written over it
  failed,   // the destination refused or could not be read; nothing stored
};

class BackupBackend {
 public:
  virtual ~BackupBackend() = default;

  // Label of the destination kind for logs, job records and restore lists.
  virtual std::string name() const = 0;

  // Every key beginning with `prefix`, relative to the root. Empty when
  // nothing is there or the listing failed (logged).
  std::vector<std::string> list(const std::string& prefix);
  virtual KeyListing listChecked(const std::string& prefix) = 0;
  // listChecked, with an error it raises folded into an incomplete listing
  // (its text in `detail`, the error itself in `error`).
  KeyListing listGuarded(const std::string& prefix);
  // Every key beginning with `prefix`, for readers that must never read a
  // failed or cut listing as "nothing there": a listing that failed raises
  // StorageError "<name>: the listing of '<prefix>' failed: <detail>"; one
  // holding a key outside the prefix
  // raises StorageError with keyOutsidePrefixText().
  std::vector<std::string> listWhole(const std::string& prefix);

  // The whole object; nullopt when absent; raises when the read failed.
  std::optional<Bytes> get(const std::string& key);
  // `length` bytes from `offset`; an empty array when length < 1 (nothing is
  // read); nullopt when the object is missing or shorter than offset+length.
  std::optional<Bytes> getRange(const std::string& key, std::int64_t offset, std::int64_t length);

  virtual ObjectRead read(const std::string& key) = 0;
  // Default: the whole object through read(), then cut.
  virtual ObjectRead readRange(const std::string& key, std::int64_t offset, std::int64_t length);
  // readRange() into the caller's buffer (its size is the length), so that
  // a long stream of pieces reuses its buffers: found (every byte of `out`
  // written), absent (missing or shorter) or failed, the bytes of the
  // returned read left empty. Default: readRange(), then copied.
  virtual ObjectRead readRangeInto(const std::string& key, std::int64_t offset, std::span<std::uint8_t> out);
  // The object's first `maxBytes` bytes, or all of it when it is shorter,
  // for a caller that needs only an object's head and does not know its
  // length: one ranged read where the destination takes one (S3, Azure),
  // never a download of the rest. `whole` tells that the bytes are the
  // whole object. Absent and failed as read(). Default: objectSize(), then
  // readRange() of the head; read() of the whole object when the size is
  // not known.
  virtual ObjectStart readStart(const std::string& key, std::int64_t maxBytes);

  // Stores the whole object, replacing an earlier one.
  virtual bool put(const std::string& key, ByteSpan bytes) = 0;
  // Stores the bytes of `source`, in order, as one object. Default: collect
  // the whole source in memory, then put(). A failure of the source raises
  // it, and nothing is stored.
  virtual bool putStream(const std::string& key, ByteSource& source);
  // A file of `size` bytes at `path`, stored as the object `key`. Default:
  // putStream() of the file's bytes, the file left where it is. A file that
  // cannot be opened stores nothing (false); one that fails while it is
  // read, or yields another number of bytes, does as putStream's source.
  virtual bool putFile(const std::string& key, const std::filesystem::path& path, std::uint64_t size);
  // Where a caller may build the file it will store under `key` with
  // putFile(), so that the destination can take it without copying it:
  // a path that does not exist yet, in a folder that does; listings never
  // show it. Default: none (build it anywhere). The caller removes the file
  // when it does not store it.
  virtual std::optional<std::filesystem::path> stagingPathFor(const std::string& key);

  // Exclusive creation, for objects that must never replace another (a
  // run's pack, index and manifest): the object is stored only when no
  // object of the key exists, else the answer is `taken`. Each kind does it
  // as safely as it can: a folder links a finished temporary file into
  // place, Azure sends If-None-Match: *, S3 checks just before a put that
  // also carries If-None-Match: * (servers that honour it close the gap).
  // The default checks with a one-byte read just before putStream(); the
  // objects created this way are never empty. Raises as putStream() does.
  virtual CreateOutcome createStream(const std::string& key, ByteSource& source);
  CreateOutcome create(const std::string& key, ByteSpan bytes);
  // The file, as putFile() takes it: on `created` a file built at
  // stagingPathFor() of this destination may have been moved into place;
  // otherwise it stays where it is (the caller removes it).
  virtual CreateOutcome createFile(const std::string& key, const std::filesystem::path& path, std::uint64_t size);

  // Ends uploads under `prefix` that were started before `startedBefore`
  // and never finished, where the destination keeps such uploads apart from
  // its objects (S3 multipart uploads; a folder's temporaries are removed
  // by the writes into their folders, Azure drops uncommitted blocks after a
  // week). Returns how many; default 0. Never raises: failures are logged.
  virtual int abortUnfinishedUploads(const std::string& prefix, std::chrono::system_clock::time_point startedBefore);

  // Removes the object; true also when it was not there.
  virtual bool remove(const std::string& key) = 0;

  // A short text that changes whenever the object at `key` is replaced or
  // removed, got without reading it (a folder destination: the file's
  // identity, size and times); none when the destination cannot tell that
  // cheaply, or the object is not there. Default: none.
  virtual std::optional<std::string> objectVersion(const std::string& key);
  // The object's length in bytes, got without reading it (a folder
  // destination: the file's size), so that a large object can be read a
  // range at a time; none when the destination cannot tell cheaply, the
  // object is not there or the question failed. Default: none.
  virtual std::optional<std::int64_t> objectSize(const std::string& key);
  // Names this destination among others of the same kind, for files kept
  // about it on this machine (a folder destination: its folder). Default:
  // name().
  virtual std::string identity() const { return name(); }
  // From now on a write never creates the folders of the store itself: the
  // destination's folder and those down to a set's folder
  // ("users/<user>/sets/<set>/"). Where one is missing (a drive unplugged,
  // its mount point left behind) the write fails instead of building the
  // store anew on this machine's disk. Folders below a set's folder may
  // still be made. For writers that only rewrite what a store holds (a key
  // rotation and its abort); call before the backend is shared. Default:
  // nothing (a server has no folders to make).
  virtual void refuseNewStoreFolders() {}

  // Set once by whoever builds the backend, before it is shared.
  void setUploadLimiter(std::shared_ptr<RateLimiter> limiter) { uploadLimiter_ = std::move(limiter); }
  const std::shared_ptr<RateLimiter>& uploadLimiter() const { return uploadLimiter_; }
  // Set once by whoever builds the backend for one run, before it is shared:
  // once the run is cancelled, an upload under way stops before its next
  // piece or part (or out of its paced wait) and fails as any upload does,
  // storing nothing under the final key; uploads after it fail at once.
  // Reads and removals are not affected (a cancelled run still cleans up).
  void setCancelToken(std::optional<CancellationToken> token) { cancelToken_ = std::move(token); }
  const std::optional<CancellationToken>& cancelToken() const { return cancelToken_; }
  // Set once by whoever builds the backend for one run, before it is shared:
  // counts every byte the backend sends, as it leaves the limiter, so the
  // run's progress follows what reached the destination.
  void setUploadMeter(std::shared_ptr<UploadMeter> meter) { uploadMeter_ = std::move(meter); }
  const std::shared_ptr<UploadMeter>& uploadMeter() const { return uploadMeter_; }
  // Set once by whoever builds the backend for one run, before it is shared:
  // what must be recorded on this machine before a run writes a restore
  // point's manifest here (the records a later refusal relies on). Runs call
  // beforeManifest() just before their manifest's first write
  // (storeRunManifest); when it raises, no manifest is written.
  void setBeforeManifest(std::function<void()> hook) { beforeManifest_ = std::move(hook); }
  void beforeManifest() const {
    if (beforeManifest_) beforeManifest_();
  }
  // Set once the same way: asked with the manifest's key before each
  // attempt to create it (when it raises, that manifest is not written),
  // and after it was created (it must not raise: what it writes is no part
  // of the point's success).
  void setManifestKeyHooks(std::function<void(const std::string&)> beforeCreate,
                           std::function<void(const std::string&)> afterCreated) {
    beforeManifestCreate_ = std::move(beforeCreate);
    afterManifestCreated_ = std::move(afterCreated);
  }
  void beforeManifestCreate(const std::string& key) const {
    if (beforeManifestCreate_) beforeManifestCreate_(key);
  }
  void afterManifestCreated(const std::string& key) const {
    if (afterManifestCreated_) afterManifestCreated_(key);
  }
  // Set once by whoever builds the backend for one run, before it is shared:
  // the manifests (their keys) that the run, before it wrote anything, read
  // here and found in clear, so that the runner's own look for encrypted
  // restore points reads only the manifests stored since.
  void setSeenInClear(std::set<std::string> manifestKeys) { seenInClear_ = std::move(manifestKeys); }
  const std::set<std::string>& seenInClear() const { return seenInClear_; }

 protected:
  // Waits on the limiter, when there is one, before `bytes` go out, then
  // counts them on the upload meter; raises BackupCancelledException when
  // the run is cancelled.
  void awaitUpload(std::uint64_t bytes) const;
  // For an exclusive creation over the network that did not answer
  // `created`: the write may have been stored while its answer was lost, so
  // that the retry met "already exists" (or a retried completion found its
  // upload ended). The object is read back: when it holds exactly the bytes
  // of `source` (rewound), it is this write, and the answer is `created`;
  // when it differs or is not there, `outcome` stands (also when the source
  // cannot rewind). A read back that fails is read again, up to
  // kSettleReads times with growing pauses; when every one fails nobody can
  // tell whose the object is, and the answer is `failed`, never `taken`
  // (a write taken for another writer's would be written again under
  // another name: one run stored twice). Costs one read of the object,
  // stopped at the first byte that differs, per try.
  CreateOutcome settleCreate(const std::string& key, ByteSource& source, CreateOutcome outcome);
  static constexpr int kSettleReads = 3;
  static constexpr std::chrono::milliseconds kSettleReadPause{500};

 private:
  std::shared_ptr<RateLimiter> uploadLimiter_;
  std::shared_ptr<UploadMeter> uploadMeter_;
  std::optional<CancellationToken> cancelToken_;
  std::function<void()> beforeManifest_;
  std::function<void(const std::string&)> beforeManifestCreate_;
  std::function<void(const std::string&)> afterManifestCreated_;
  std::set<std::string> seenInClear_;
};

}  // namespace corvane
