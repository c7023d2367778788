#include "services/backup/previous_manifest_stream.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/cpu_cores.h"
#include "encryption/aes_gcm_stream.h"
#include "services/backup/manifest_event_reader.h"
#include "services/catalog/compact_manifest_scan.h"

namespace corvane {

namespace {

using namespace compact_manifest_seams;
// The backup writes a head of a few hundred bytes; one past this is not its own.
constexpr std::size_t kMaxHead = 1u << 20;

// The text is not in the form read here: the caller reads it whole.
struct NotCompact {};

[[noreturn]] void refuse() { throw NotCompact{}; }

// The object's bytes in order, a range at a time.
class RangeReader {
 public:
  RangeReader(BackupBackend& backend, const std::string& key, std::int64_t size, PreviousManifestLog& log)
      : backend_(backend), key_(key), size_(size), log_(log), start_(std::chrono::steady_clock::now()) {}

  std::int64_t left() const { return size_ - offset_; }
  std::int64_t offset() const { return offset_; }

  // The next `out.size()` bytes (no more than left()); false when the
  // object is not there at the first read. A failed read, or an object
  // that ends early, is logged as the failed "get" and raised.
  bool next(std::span<std::uint8_t> out) {
    ObjectRead read = backend_.readRangeInto(key_, offset_, out);
    if (read.status == ObjectStatus::found) {
      offset_ += static_cast<std::int64_t>(out.size());
      if (offset_ == size_) readMs_ = millisecondsSince(start_);
      return true;
    }
    if (read.status == ObjectStatus::absent && offset_ == 0) return false;
    try {
      if (read.status == ObjectStatus::absent) {
        throw StorageError(backend_.name() + ": '" + key_ + "' ended before its " + std::to_string(size_) + " bytes");
      }
      bytesOrAbsent(std::move(read), backend_.name() + ": ranged read of '" + key_ + "'");
      throw StorageError(backend_.name() + ": ranged read of '" + key_ + "' failed");
    } catch (const std::exception& e) {
      log_.backend("get", key_, millisecondsSince(start_), {.error = std::string(e.what())});
      throw;
    }
  }

  void logAbsent() { log_.backend("get", key_, millisecondsSince(start_), {.error = std::string("returned null")}); }
  // The "get" line of the whole object, timed to its last piece.
  void logRead() { log_.backend("get", key_, readMs_, {.sizeBytes = size_}); }

 private:
  BackupBackend& backend_;
  const std::string& key_;
  std::int64_t size_;
  PreviousManifestLog& log_;
  std::chrono::steady_clock::time_point start_;
  std::int64_t offset_ = 0;
  std::int64_t readMs_ = 0;
};

// Runs of whole entries read on worker threads into records, which the
// caller's thread takes in order: their paths copied into one arena, the
// records appended to one list. At most `threads` + 1 runs are on their
// way at once.
class EntryRuns {
 public:
  // `expectedBytes`: about how much entry text will come, to size the list.
  EntryRuns(std::size_t threads, std::size_t expectedBytes) : expectedBytes_(expectedBytes), limit_(threads + 1) {
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~EntryRuns() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    ready_.notify_all();
    for (auto& t : workers_) t.join();
  }
  EntryRuns(const EntryRuns&) = delete;
  EntryRuns& operator=(const EntryRuns&) = delete;

  // A buffer for the next run's text (one a finished run left, when there is one).
  std::string spare() {
    std::string out;
    std::lock_guard lock(mu_);
    if (!spares_.empty()) {
      out = std::move(spares_.back());
      spares_.pop_back();
    }
    out.clear();
    return out;
  }

  void add(std::string text) {
    auto run = std::make_unique<Run>();
    run->text = std::move(text);
    {
      std::lock_guard lock(mu_);
      queue_.push_back(run.get());
      runs_.push_back(std::move(run));
    }
    ready_.notify_one();
    takeFinished(limit_);
  }

  // Every run's records, in order, into `index`.
  void finish(PreviousManifestIndex& index) {
    takeFinished(0);
    index.addAll(std::move(files_), std::move(paths_));
  }

 private:
  struct Run {
    std::string text;
    std::vector<PreviousFile> files;  // paths view `text`, or `escaped` for a path that held escapes
    TextArena escaped;
    bool done = false;
    bool ok = false;
  };

  void work() {
    LocalTimeReader times;
    for (;;) {
      Run* run = nullptr;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        run = queue_.front();
        queue_.pop_front();
      }
      bool ok = false;
      try {
        ok = read(*run, times);
      } catch (const std::exception&) {
        ok = false;  // refused: the caller reads the manifest whole, which reports what is wrong
      }
      {
        std::lock_guard lock(mu_);
        run->ok = ok;
        run->done = true;
      }
      finished_.notify_all();
    }
  }

  static bool read(Run& run, LocalTimeReader& times) {
    const char* begin = run.text.data();
    const char* end = begin + run.text.size();
    return scanCompactEntries(run.text, [&](const CompactManifestEntry& entry) {
      PreviousFile file;
      if (!previousFileOf(entry, times, file)) return false;
      const char* at = entry.relativePath.data();
      const bool inText = !std::less<const char*>{}(at, begin) && !std::less<const char*>{}(end, at + entry.relativePath.size());
      file.relativePath = inText ? entry.relativePath : run.escaped.copy(entry.relativePath);
      run.files.push_back(file);
      return true;
    });
  }

  // Takes the finished runs at the front, and waits while more than `keep`
  // are on their way. A refused run refuses the whole text.
  void takeFinished(std::size_t keep) {
    for (;;) {
      std::unique_ptr<Run> run;
      {
        std::unique_lock lock(mu_);
        if (runs_.empty()) return;
        if (!runs_.front()->done) {
          if (runs_.size() <= keep) return;
          finished_.wait(lock, [&] { return runs_.front()->done; });
        }
        run = std::move(runs_.front());
        runs_.pop_front();
      }
      if (!run->ok) refuse();
      append(*run);
      std::lock_guard lock(mu_);
      spares_.push_back(std::move(run->text));
    }
  }

  void append(Run& run) {
    if (run.files.empty()) return;
    if (files_.size() + run.files.size() > files_.capacity()) {
      // Sized once from the text still to come at the entries' length so
      // far, so that the list is not doubled (and copied) as it grows.
      const std::size_t bytesSoFar = takenBytes_ + run.text.size();
      const std::size_t countSoFar = files_.size() + run.files.size();
      const std::size_t perEntry = std::max<std::size_t>(1, bytesSoFar / countSoFar);
      const std::size_t toCome = expectedBytes_ > bytesSoFar ? (expectedBytes_ - bytesSoFar) / perEntry : 0;
      files_.reserve(countSoFar + toCome + toCome / 16 + 64);
    }
    for (PreviousFile& file : run.files) {
      file.relativePath = paths_.copy(file.relativePath);
      files_.push_back(file);
    }
    takenBytes_ += run.text.size();
  }

  const std::size_t expectedBytes_;
  const std::size_t limit_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable ready_;     // a run was queued, or stop_
  std::condition_variable finished_;  // a run was read
  bool stop_ = false;
  std::deque<std::unique_ptr<Run>> runs_;  // in the text's order, until taken
  std::deque<Run*> queue_;                 // runs no worker has begun
  std::vector<std::string> spares_;
  // The caller's thread only:
  std::vector<PreviousFile> files_;
  TextArena paths_;
  std::size_t takenBytes_ = 0;
};

// A manifest's text in the compact form, arriving in pieces: its head read
// once its files seam has come, its entries cut at entry seams into runs
// of about `runBytes`, and its closing checked at the end.
class CompactTextReader {
 public:
  // `outer`: the stored text itself, whose head must not name an encryption.
  CompactTextReader(EntryRuns& runs, std::size_t runBytes, bool outer)
      : runs_(runs), runBytes_(std::max<std::size_t>(runBytes, 64)), outer_(outer) {}

  void take(const char* data, std::size_t n) {
    if (!inHead_) {
      makeRoom(n);
      pending_.append(data, n);
      if (pending_.size() >= runBytes_) cut();
      return;
    }
    const std::size_t from = head_.size() >= kFilesSeam.size() ? head_.size() - kFilesSeam.size() + 1 : 0;
    head_.append(data, n);
    const std::size_t at = head_.find(kFilesSeam, from);
    if (at == std::string::npos) {
      if (head_.size() > kMaxHead) refuse();
      return;
    }
    const std::size_t entriesAt = at + kFilesSeam.size();
    PreviousManifestIndex ignored;  // the head's own "files" lists end empty at the seam
    ManifestEventReader reader(ignored);
    if (!readManifestHead(std::string_view(head_).substr(0, entriesAt), kManifestTail, reader)) refuse();
    if (outer_ && (reader.markerPresent || reader.versionPresent)) refuse();
    inHead_ = false;
    pending_ = runs_.spare();
    pending_.append(head_, entriesAt, std::string::npos);
    std::string().swap(head_);
    if (pending_.size() >= runBytes_) cut();
  }

  // The text is over: it must close with "]}".
  void end() {
    if (inHead_ || !pending_.ends_with(kManifestTail)) refuse();
    pending_.resize(pending_.size() - kManifestTail.size());
    if (!pending_.empty()) runs_.add(std::move(pending_));
  }

 private:
  // Room for `n` more bytes pending, taken at once for a whole run and the
  // pieces that end it (twice runBytes, where doubling would end too):
  // grown piece by piece, a run's text would be copied into a new buffer at
  // every doubling on its way to runBytes. A spare run given back has that
  // room already.
  void makeRoom(std::size_t n) {
    if (pending_.capacity() - pending_.size() >= n) return;
    pending_.reserve(std::max(pending_.size() + n, 2 * runBytes_));
  }

  // Hands out the whole entries pending, up to the last seam; the entry
  // after it stays.
  void cut() {
    const std::size_t seam = lastCompactEntrySeam(pending_);
    if (seam == std::string::npos) return;  // one entry longer than a run: wait for its end
    std::string rest = runs_.spare();
    rest.append(pending_, seam + 2, std::string::npos);
    pending_.resize(seam + 1);
    runs_.add(std::move(pending_));
    pending_ = std::move(rest);
  }

  EntryRuns& runs_;
  const std::size_t runBytes_;
  const bool outer_;
  bool inHead_ = true;
  std::string head_;
  std::string pending_;
};

// An AES-GCM blob (IV, ciphertext, tag) arriving in pieces: the ciphertext
// decrypted into the text reader as it comes, the last 16 bytes held back
// as the tag until the end.
class BlobDecryptor {
 public:
  BlobDecryptor(AesGcmEncryptor& encryptor, CompactTextReader& text) : encryptor_(encryptor), text_(text) {}

  // Decrypts in place: `data` is the caller's to overwrite.
  void take(std::uint8_t* data, std::size_t n) {
    while (n > 0 && ivSize_ < kIv) {
      iv_[ivSize_++] = *data++;
      --n;
      if (ivSize_ == kIv) {
        Bytes key = encryptor_.keyBytes();
        try {
          decryptor_ = std::make_unique<AesGcmStreamDecryptor>(key, ByteSpan(iv_, kIv));
        } catch (...) {
          secureZero(key);
          throw;
        }
        secureZero(key);
      }
    }
    if (n == 0) return;
    if (n >= kTag) {
      // What was held is followed by at least a tag's length: ciphertext.
      release(held_, heldSize_);
      heldSize_ = 0;
      release(data, n - kTag);
      std::memcpy(held_, data + n - kTag, kTag);
      heldSize_ = kTag;
      return;
    }
    std::memcpy(held_ + heldSize_, data, n);
    heldSize_ += n;
    if (heldSize_ > kTag) {
      const std::size_t over = heldSize_ - kTag;
      release(held_, over);
      std::memmove(held_, held_ + over, kTag);
      heldSize_ = kTag;
    }
  }

  // Checks the tag: raises "AES-GCM authentication failed" as the whole
  // read does. A blob too short to hold an IV and a tag is refused (the
  // whole read raises its own error for it).
  void finish() {
    if (ivSize_ < kIv || heldSize_ < kTag) refuse();
    decryptor_->finish(ByteSpan(held_, kTag));
  }

 private:
  static constexpr std::size_t kIv = AesGcmEncryptor::kIvSize;
  static constexpr std::size_t kTag = AesGcmEncryptor::kTagSize;

  void release(std::uint8_t* data, std::size_t n) {
    if (n == 0) return;
    decryptor_->update(ByteSpan(data, n), data);
    text_.take(reinterpret_cast<const char*>(data), n);
  }

  AesGcmEncryptor& encryptor_;
  CompactTextReader& text_;
  std::unique_ptr<AesGcmStreamDecryptor> decryptor_;
  std::uint8_t iv_[kIv] = {};
  std::size_t ivSize_ = 0;
  std::uint8_t held_[2 * kTag] = {};
  std::size_t heldSize_ = 0;
};

// The base64 letters of an envelope's body arriving in pieces, decoded in
// place into the blob decryptor; the last group of four (the only one that
// may be padded) decoded at the end as the whole read decodes it.
class BodyDecoder {
 public:
  BodyDecoder(std::int64_t letters, BlobDecryptor& blob) : letters_(letters), blob_(blob) {}

  void take(char* data, std::size_t n) {
    const std::int64_t lastGroup = letters_ - 4;
    while (n > 0) {
      if (carrySize_ > 0 || taken_ >= lastGroup) {
        // A group begun in the previous piece, or the last group.
        if (carrySize_ == 4) refuse();  // letters past the body's length
        const std::size_t fill = std::min<std::size_t>(n, 4 - carrySize_);
        std::memcpy(carry_ + carrySize_, data, fill);
        carrySize_ += fill;
        taken_ += static_cast<std::int64_t>(fill);
        data += fill;
        n -= fill;
        if (carrySize_ == 4 && taken_ - 4 < lastGroup) {
          std::uint8_t bytes[3];
          if (!decodeBase64Letters(std::string_view(carry_, 4), bytes)) refuse();
          carrySize_ = 0;
          blob_.take(bytes, 3);
        }
        continue;
      }
      // Whole groups before the last one, decoded over their own letters.
      const std::size_t before = static_cast<std::size_t>(std::min<std::int64_t>(lastGroup - taken_, static_cast<std::int64_t>(n)));
      const std::size_t whole = before / 4 * 4;
      if (whole == 0) {
        std::memcpy(carry_, data, n);  // fewer than four letters: the next piece completes them
        carrySize_ = n;
        taken_ += static_cast<std::int64_t>(n);
        return;
      }
      auto* out = reinterpret_cast<std::uint8_t*>(data);
      if (!decodeBase64Letters(std::string_view(data, whole), out)) refuse();
      taken_ += static_cast<std::int64_t>(whole);
      data += whole;
      n -= whole;
      blob_.take(out, whole / 4 * 3);
    }
  }

  // The last group: letters, then at most two '=' at its end, as base64Decode() takes it.
  void finish() {
    if (taken_ != letters_ || carrySize_ != 4) refuse();
    const std::string_view group(carry_, 4);
    if (group[0] == '=' || group[1] == '=' || (group[2] == '=' && group[3] != '=')) refuse();
    std::optional<Bytes> bytes = tryBase64Decode(group);
    if (!bytes) refuse();
    blob_.take(bytes->data(), bytes->size());
  }

 private:
  const std::int64_t letters_;
  BlobDecryptor& blob_;
  std::int64_t taken_ = 0;
  char carry_[4] = {};
  std::size_t carrySize_ = 0;
};

std::size_t threadsFor(const ManifestStreamOptions& options) {
  if (options.threads > 0) return options.threads;
  return std::clamp<std::size_t>(usableCores(), 1, 4);
}

}  // namespace

ManifestStreamOutcome streamPreviousManifest(BackupBackend& backend, const std::string& key, std::int64_t size,
                                             AesGcmEncryptor* encryptor, PreviousManifest& out,
                                             PreviousManifestLog& log, const ManifestStreamOptions& options) {
  const std::size_t piece = std::max<std::size_t>(options.pieceBytes, 4);
  const std::size_t threads = threadsFor(options);
  RangeReader reader(backend, key, size, log);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(piece), size)));
  auto nextPiece = [&]() -> std::size_t {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), reader.left()));
    if (!reader.next(std::span<std::uint8_t>(buffer.data(), n))) return 0;
    return n;
  };
  try {
    // The head: up to the first seam, which says the form.
    std::string head;
    std::size_t filesAt = std::string::npos;
    std::size_t bodyAt = std::string::npos;
    while (filesAt == std::string::npos && bodyAt == std::string::npos) {
      if (reader.left() == 0 || head.size() > kMaxHead) return ManifestStreamOutcome::refused;
      const std::size_t from = head.size() >= kBodySeam.size() ? head.size() - kBodySeam.size() + 1 : 0;
      const std::size_t n = nextPiece();
      if (n == 0) {
        // Shorter than its size said (replaced since?): the whole read decides.
        if (backend.objectSize(key)) return ManifestStreamOutcome::refused;
        reader.logAbsent();
        return ManifestStreamOutcome::absent;
      }
      head.append(reinterpret_cast<const char*>(buffer.data()), n);
      filesAt = head.find(kFilesSeam, from);
      bodyAt = head.find(kBodySeam, from);
    }
    const std::size_t runBytes = piece;

    if (filesAt < bodyAt) {
      EntryRuns runs(threads, static_cast<std::size_t>(size));
      CompactTextReader text(runs, runBytes, true);
      text.take(head.data(), head.size());
      std::string().swap(head);
      while (reader.left() > 0) {
        const std::size_t n = nextPiece();
        text.take(reinterpret_cast<const char*>(buffer.data()), n);
      }
      text.end();
      PreviousManifestIndex index;
      runs.finish(index);
      reader.logRead();
      out.index = std::move(index);
      out.encrypted = false;
      return ManifestStreamOutcome::read;
    }

    // The envelope: its head as the whole read takes it, then the letters
    // of the body up to the closing `"}`.
    const std::size_t lettersAt = bodyAt + kBodySeam.size();
    PreviousManifestIndex ignored;
    ManifestEventReader outer(ignored);
    if (!readManifestHead(std::string_view(head).substr(0, lettersAt), kEnvelopeTail, outer)) refuse();
    if (!outer.encryptedBody || !outer.encryptedBody->empty() || !outer.markerPresent || outer.marker != "v1" ||
        !encryptor) {
      refuse();
    }
    const std::int64_t letters = size - static_cast<std::int64_t>(lettersAt + kEnvelopeTail.size());
    if (letters < 4 || letters % 4 != 0) refuse();
    const std::int64_t lettersEnd = static_cast<std::int64_t>(lettersAt) + letters;

    EntryRuns runs(threads, static_cast<std::size_t>(letters / 4 * 3));
    CompactTextReader text(runs, runBytes, false);
    BlobDecryptor blob(*encryptor, text);
    BodyDecoder body(letters, blob);
    std::string tail;
    // Stored bytes from `at` on: letters into the decoder, the rest kept as the tail.
    auto stored = [&](char* data, std::size_t n, std::int64_t at) {
      const std::int64_t inBody = std::clamp<std::int64_t>(lettersEnd - at, 0, static_cast<std::int64_t>(n));
      if (inBody > 0) body.take(data, static_cast<std::size_t>(inBody));
      tail.append(data + inBody, n - static_cast<std::size_t>(inBody));
    };
    stored(head.data() + lettersAt, head.size() - lettersAt, static_cast<std::int64_t>(lettersAt));
    std::string().swap(head);
    while (reader.left() > 0) {
      const std::int64_t at = reader.offset();
      const std::size_t n = nextPiece();
      stored(reinterpret_cast<char*>(buffer.data()), n, at);
    }
    if (tail != kEnvelopeTail) refuse();
    body.finish();
    out.keyNames = ManifestKeyNames{outer.markerPresent, outer.kdfSalt, outer.wrappedKey};
    try {
      blob.finish();
    } catch (const NotCompact&) {
      throw;
    } catch (...) {
      // A body that does not verify: nothing read from it counts.
      out.encrypted = true;
      reader.logRead();
      throw;
    }
    text.end();
    PreviousManifestIndex index;
    runs.finish(index);
    reader.logRead();
    out.index = std::move(index);
    out.encrypted = true;
    return ManifestStreamOutcome::read;
  } catch (const NotCompact&) {
    return ManifestStreamOutcome::refused;
  }
}

}  // namespace corvane
