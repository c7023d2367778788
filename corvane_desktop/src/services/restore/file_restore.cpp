// Restoring selected files of a restore point into a folder
// (RealRestoreRunner::restore).

#include <algorithm>
#include <atomic>
#include <deque>
#include <iostream>
#include <semaphore>
#include <string_view>
#include <unordered_map>
#include <span>
#include <thread>

#include "common/errors.h"
#include "common/scratch_pool.h"
#include "common/visible_text.h"
#include "encryption/aes_gcm_encryptor.h"
#include "encryption/aes_gcm_portable.h"
#include "services/catalog/damaged_chunks.h"
#include "services/catalog/pack_key_tag.h"
#include "services/catalog/stored_path.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/restore_decrypt_guard.h"
#include "services/restore/chunk_stream.h"
#include "services/restore/damaged_copy.h"
#include "services/restore/real_restore_runner.h"
#include "services/restore/restore_read_plan.h"
#include "services/restore/restore_support.h"
#include "services/restore/restore_target_folder.h"
#include "services/storage/object_read.h"

namespace corvane {

namespace {

struct PlannedFile {
  const FileTreeNode* node;
  std::size_t folder;  // among the target's added folders
  std::string name;    // the last component of its stored path
};

// Where a file lands: its folder and its name (a view of PlannedFile::name).
struct Place {
  std::size_t folder;
  std::string_view name;
  bool operator==(const Place&) const = default;
};

// Streams of large chunks that run at once, whichever loops start them.
// Each holds up to kStreamPiecesAhead pieces and runs on three threads of
// its own beside its loop's; two streams and the other loops' small files
// keep the cores busy, and more streams at once only hold more pieces and
// start more threads (four measured no faster than two, with 16 MiB more
// at the peak). Their pieces stay idle between streams, so a stream reads
// into pieces already faulted in instead of fresh ones, and the restore
// never holds more than this many streams' pieces, in use or idle.
constexpr std::ptrdiff_t kStreamsAtOnce = 2;
using StreamGate = std::counting_semaphore<kStreamsAtOnce>;

struct PlaceHash {
  std::size_t operator()(const Place& p) const {
    return std::hash<std::string_view>()(p.name) ^ (p.folder * 0x9e3779b97f4a7c15ull);
  }
};

// What the loops share; every field behind `mu` except the queue index.
struct LoopState {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::vector<std::string> errors;
  std::int64_t filesRestored = 0;
  std::int64_t bytesRestored = 0;
  std::int64_t leftoversRemoved = 0;  // counted before the loops start
  std::chrono::steady_clock::time_point lastReport{};  // the epoch: the first file reports

  void addError(std::string error) {
    std::lock_guard lock(mu);
    errors.push_back(std::move(error));
  }
};

// "Failed to download chunk for: <path> (hash=<id>)", followed by why.
std::string downloadError(const FileTreeNode& node, const std::string& why) {
  return "Failed to download chunk for: " + node.relativePath + " (hash=" + node.storageKey.value_or("") + ")" + why;
}

// Restores the files of one read segment at a time; shared by the loops.
struct SegmentRestorer {
  BackupBackend& backend;
  ChunkResolver& resolver;
  RestoredFileReader& reader;
  const RestoreTargetFolder& target;
  const std::vector<PlannedFile>& files;
  LoopState& state;
  const RestoreProgressCallback& onProgress;
  std::int64_t totalFiles;
  std::int64_t totalBytes;
  std::chrono::steady_clock::time_point started;
  const Bytes* key;  // the data key of an encrypted backup, for judging damage
  const RestoreSession& session;  // the keys of streamed chunks, by their pack's marker
  // The pieces of streamed chunks, borrowed per chunk and given back after
  // it, and the gate a stream passes first (kStreamsAtOnce).
  ScratchPool& streamPieces;
  StreamGate& streams;

  // The rights file `file` is written with: its recorded mode, capped.
  std::uint32_t modeOf(std::size_t file) const { return restoredFileMode(files[file].node->mode); }

  // `own` decrypts on the calling loop's thread (none: the reader's way).
  // `buffer` is the loop's own, read into segment after segment and chunk
  // after chunk, never cleared: each read fills what is used.
  void restore(const ReadSegment& segment, const std::optional<CancellationToken>& cancelToken,
               AesGcmEncryptor* own, ScratchBuffer& buffer) {
    if (segment.chunks.size() == 1) {
      restoreAlone(segment, segment.chunks.front(), own, buffer);
      return;
    }
    bool read = false;
    try {
      ObjectRead got = backend.readRangeInto(segment.packKey, segment.start,
                                             loopBytes(buffer, static_cast<std::size_t>(segment.length)));
      read = bytesOrAbsent(std::move(got), backend.name() + ": ranged read of '" + segment.packKey + "'").has_value();
    } catch (const std::exception& e) {
      std::cerr << "RealRestoreRunner: reading " << segment.length << " bytes of " << oneLineText(segment.packKey)
                << " failed, reading its chunks one by one: " << oneLineText(e.what()) << "\n";
    }
    for (const PlannedChunk& chunk : segment.chunks) {
      if (isCancelled(cancelToken)) return;
      if (!read) {
        // A pack cut short still gives the chunks before the cut.
        restoreAlone(segment, chunk, own, buffer);
        continue;
      }
      guarded(chunk, segment.packKey, own, [&] {
        // Opened where it lies in the segment: no copy per file.
        restoreChunk(chunk,
                     std::span<std::uint8_t>(buffer.data() + (chunk.start - segment.start),
                                             static_cast<std::size_t>(chunk.length)),
                     own);
      });
    }
  }

 private:
  // The first `length` bytes of the loop's buffer. It is grown to a whole
  // segment at once: segments and chunks read alone are never longer, so a
  // loop maps and faults in its buffer once instead of at every step its
  // reads grow by.
  static std::span<std::uint8_t> loopBytes(ScratchBuffer& buffer, std::size_t length) {
    static_assert(kStreamedChunkBytes <= kSegmentBytes);
    return buffer.take(std::max(length, static_cast<std::size_t>(kSegmentBytes))).first(length);
  }

  // One chunk read by a range of its own (into the loop's buffer, unused
  // meanwhile: the segment holding the chunk was not read); a large one is
  // streamed into each of its files (chunk_stream.h), so no file is ever
  // held whole.
  void restoreAlone(const ReadSegment& segment, const PlannedChunk& chunk, AesGcmEncryptor* own,
                    ScratchBuffer& buffer) {
    if (chunk.length > kStreamedChunkBytes) {
      restoreStreamed(segment, chunk);
      return;
    }
    guarded(chunk, segment.packKey, own, [&] {
      const std::span<std::uint8_t> bytes = loopBytes(buffer, static_cast<std::size_t>(chunk.length));
      ObjectRead got = backend.readRangeInto(segment.packKey, chunk.start, bytes);
      if (bytesOrAbsent(std::move(got), backend.name() + ": ranged read of '" + segment.packKey + "'")) {
        restoreChunk(chunk, bytes, own);
        return;
      }
      // The pack is gone or cut short: another pack may hold the chunk.
      if (std::optional<ChunkBytes> elsewhere = resolver.fetchChunkRangedElsewhere(chunk.id, segment.packKey)) {
        Bytes stored = elsewhere->copy();
        restoreChunk(chunk, stored, own);
        return;
      }
      const std::string why = judgeUnavailableChunk(backend, resolver, key, chunk.id);
      for (std::size_t file : chunk.files) state.addError(downloadError(*files[file].node, why));
    });
  }

  // Each file of the chunk is streamed from the pack on its own: a second
  // file with the same content is rare, and reading it again keeps every
  // file checked against the chunk id as it is written.
  void restoreStreamed(const ReadSegment& segment, const PlannedChunk& chunk) {
    // The planned pack first, then any other pack that holds the chunk.
    std::vector<StoredChunkRange> ranges{{segment.packKey, chunk.start, chunk.length}};
    for (const ChunkPackLocation& other : resolver.locateAll(chunk.id)) {
      if (other.packKey == segment.packKey) continue;
      const AbsoluteByteRange range = PackBodyReader::absoluteRangeFor(other.location);
      ranges.push_back({other.packKey, range.start, range.length});
    }
    for (std::size_t file : chunk.files) {
      const FileTreeNode& node = *files[file].node;
      std::int64_t plainBytes = 0;
      const StoredChunkRange* reading = &ranges.front();
      // Streams the file from one stored copy, under the key its pack's
      // marker names (else the other of an open rotation); false when that
      // copy is gone.
      auto streamFrom = [&](const StoredChunkRange& range) {
        return streamUnderEitherKey(session.streamKeysFor(range.packKey), [&](const Bytes* streamKey) {
                 std::optional<std::int64_t> written;
                 const bool found = target.writeFileStreamedIn(
                     files[file].folder, files[file].name, modeOf(file), [&](ByteSink& sink) {
                       streams.acquire();
                       struct Leave {
                         StreamGate& gate;
                         ~Leave() { gate.release(); }
                       } leave{streams};
                       written = streamStoredChunk(backend, range, std::string(chunk.id), streamKey, sink,
                                                   streamPieces);
                       if (written) plainBytes = *written;
                       return written.has_value();
                     });
                 return found ? written : std::nullopt;
               })
            .has_value();
      };
      try {
        bool found = false;
        for (const StoredChunkRange& range : ranges) {
          reading = &range;
          found = streamFrom(range);
          if (found) break;
        }
        if (!found) {
          state.addError(downloadError(node, judgeUnavailableChunk(backend, resolver, key, chunk.id)));
          continue;
        }
      } catch (const std::exception& e) {
        const DamageVerdict verdict = confirmDamage(e, backend, resolver, key, reading->packKey, chunk.id, [&] {
          if (!streamFrom(*reading)) throw StorageError("the pack " + reading->packKey + " is gone on a fresh read");
        });
        if (!verdict.recovered) {
          state.addError(node.relativePath + ": " + e.what() + " (pack " + reading->packKey + ")" + verdict.note);
          continue;
        }
      }
      fileDone(node.relativePath, plainBytes);
    }
  }

  // A failure of the chunk fails each of its files: "<relative path>: <error>".
  // A chunk that does not open (damaged bytes, a wrong key) names its pack.
  // A copy that looks damaged (damaged_copy.h: content that does not match
  // its id, or a tag that fails under the pack's own key) is read again on
  // its own: when that read opens, its files are restored from it; only when
  // it fails the same way is the copy recorded as damaged on the destination
  // (damaged_chunks.h), and the error says so.
  template <typename Fn>
  void guarded(const PlannedChunk& chunk, const std::string& packKey, AesGcmEncryptor* own, Fn&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      const DamageVerdict verdict =
          confirmDamage(e, backend, resolver, key, packKey, chunk.id, [&] { rereadChunk(chunk, packKey, own); });
      if (verdict.recovered) return;
      for (std::size_t file : chunk.files) {
        state.addError(files[file].node->relativePath + ": " + e.what() + " (pack " + packKey + ")" + verdict.note);
      }
    }
  }

  // The chunk's stored bytes by a new ranged read of their own, opened and
  // written to its files; raises as the first read and open did.
  void rereadChunk(const PlannedChunk& chunk, const std::string& packKey, AesGcmEncryptor* own) {
    Bytes fresh(static_cast<std::size_t>(chunk.length));
    ObjectRead got = backend.readRangeInto(packKey, chunk.start, fresh);
    if (!bytesOrAbsent(std::move(got), backend.name() + ": ranged read of '" + packKey + "'")) {
      throw StorageError("the pack " + packKey + " ends before the chunk on a fresh read");
    }
    restoreChunk(chunk, fresh, own);
  }

 public:
  // Files whose chunk the catalog lacks but whose copy a restore recorded
  // as damaged: each recorded copy is read again, and one that now opens
  // whole restores the file and loses its record (it was condemned by a
  // fault on the way). False when no copy opened.
  bool restoreFromRecordedCopy(std::size_t file, std::string_view chunkId, AesGcmEncryptor* own) {
    for (const ChunkPackLocation& copy : resolver.recordedDamagedCopies(chunkId)) {
      const AbsoluteByteRange range = PackBodyReader::absoluteRangeFor(copy.location);
      PlannedChunk chunk{chunkId, range.start, range.length, {file}};
      try {
        if (chunk.length > kStreamedChunkBytes) {
          // A large copy is streamed into its file, as any large chunk is.
          const StoredChunkRange stored{copy.packKey, range.start, range.length};
          std::int64_t plainBytes = 0;
          const bool found =
              streamUnderEitherKey(session.streamKeysFor(copy.packKey), [&](const Bytes* streamKey) {
                std::optional<std::int64_t> written;
                const bool staged = target.writeFileStreamedIn(
                    files[file].folder, files[file].name, modeOf(file), [&](ByteSink& sink) {
                      written = streamStoredChunk(backend, stored, std::string(chunkId), streamKey, sink,
                                                  streamPieces);
                      if (written) plainBytes = *written;
                      return written.has_value();
                    });
                return staged ? written : std::nullopt;
              }).has_value();
          if (!found) continue;
          fileDone(files[file].node->relativePath, plainBytes);
        } else {
          rereadChunk(chunk, copy.packKey, own);
        }
      } catch (const std::exception& e) {
        std::cerr << "RealRestoreRunner: recorded damaged copy of " << oneLineText(chunkId) << " in "
                  << oneLineText(copy.packKey) << " still does not open: " << oneLineText(e.what()) << "\n";
        continue;
      }
      removeDamagedRecord(backend, copy.packKey, chunkId);
      return true;
    }
    return false;
  }

 private:

  // Decrypts and checks the chunk (in place, over `stored`, with an
  // encryptor of the loop's own), then writes every file with its content.
  void restoreChunk(const PlannedChunk& chunk, std::span<std::uint8_t> stored, AesGcmEncryptor* own) {
    Bytes scratch;
    const ByteSpan plain = reader.open(chunk.id, stored, own, scratch);
    for (std::size_t file : chunk.files) {
      const std::string& relativePath = files[file].node->relativePath;
      try {
        target.writeFileIn(files[file].folder, files[file].name, plain, modeOf(file));
      } catch (const std::exception& e) {
        state.addError(relativePath + ": " + e.what());
        continue;
      }
      fileDone(relativePath, static_cast<std::int64_t>(plain.size()));
    }
  }

  // Counts a written file and reports progress at most every 250 ms, and
  // after the last file.
  void fileDone(const std::string& relativePath, std::int64_t bytes) {
    std::lock_guard lock(state.mu);
    ++state.filesRestored;
    state.bytesRestored += bytes;
    const auto now = std::chrono::steady_clock::now();
    if (now - state.lastReport >= std::chrono::milliseconds(250) ||
        state.filesRestored == static_cast<std::int64_t>(files.size())) {
      state.lastReport = now;
      if (onProgress) {
        onProgress(makeProgress(state.filesRestored, totalFiles, state.bytesRestored, totalBytes, started,
                                relativePath));
      }
    }
  }
};

// One folder restore, from its opened session to its result, a method per
// phase; RealRestoreRunner::restore calls them in order.
class FolderRestore {
 public:
  // Creates the target folder (RestoreTargetFolder raises when it cannot).
  FolderRestore(RestoreSession& session, const std::string& targetFolder, const RestoreProgressCallback& onProgress,
                const std::optional<CancellationToken>& cancelToken)
      : session_(session), target_(targetFolder), onProgress_(onProgress), cancelToken_(cancelToken) {}

  // Where each file lands: its folder (each numbered once by the target) and
  // its name. A path that cannot be placed fails its file.
  void placeFiles() {
    // Never reallocated: `landed` views the names in place.
    files_.reserve(session_.files.size());
    rootFolder_ = target_.addFolder({});
    // Where each file lands, to refuse a second file on the same path ("a\b"
    // of a Windows manifest beside "a/b") instead of overwriting the first.
    std::unordered_map<Place, std::size_t, PlaceHash> landed;
    landed.reserve(session_.files.size());
    // A path's components and its folder's key, their room kept from file
    // to file: only a folder seen first and a file's name are new strings.
    std::vector<std::string_view> components;
    std::string key;
    for (const FileTreeNode* node : session_.files) {
      try {
        storedPathComponentViews(node->relativePath, components);
        std::size_t folder = rootFolder_;
        if (components.size() > 1) {
          key.clear();
          for (std::size_t i = 0; i + 1 < components.size(); ++i) (key += components[i]) += '\0';
          auto [it, fresh] = folders_.try_emplace(key, 0);
          if (fresh) it->second = target_.addFolder(std::vector<std::string>(components.begin(), components.end() - 1));
          folder = it->second;
        }
        files_.push_back({node, folder, std::string(components.back())});
        if (auto [it, fresh] = landed.try_emplace(Place{folder, files_.back().name}, files_.size() - 1); !fresh) {
          files_.pop_back();
          throw StateError("not restored: it would land on the same path as \"" +
                           files_[it->second].node->relativePath + "\"");
        }
      } catch (const std::exception& e) {
        state_.errors.push_back(node->relativePath + ": " + e.what());
      }
    }
  }

  // The target folder cleared of earlier restores' leftovers, then each
  // folder created, in the order the files first name them; a folder that
  // cannot be made fails (its files fail when written).
  void prepareFolders() {
    try {
      state_.leftoversRemoved += target_.prepareFolder(rootFolder_);
    } catch (const std::exception& e) {
      std::cerr << "RealRestoreRunner: leftovers of earlier restores not removed: " << oneLineText(e.what()) << "\n";
    }
    std::vector<std::pair<std::size_t, const std::string*>> byNumber;
    for (const auto& [key, folder] : folders_) byNumber.emplace_back(folder, &key);
    std::sort(byNumber.begin(), byNumber.end());
    for (const auto& [folder, keyOf] : byNumber) {
      const std::string& key = *keyOf;
      try {
        state_.leftoversRemoved += target_.prepareFolder(folder);
      } catch (const std::exception& e) {
        std::string path;
        for (std::size_t at = 0, end; at < key.size(); at = end + 1) {
          end = key.find('\0', at);
          path += (path.empty() ? "" : "/") + key.substr(at, end - at);
        }
        state_.errors.push_back("Failed to create " + (target_.root() / path).string() + ": " + e.what());
      }
    }
  }

  // Files without a chunk id, or whose chunk the catalog lacks, fail before
  // any read; the others are read pack by pack in segments (restore_read_plan.h).
  void planReads() {
    // Ids as the selection holds them (they are lower case as the backup
    // writes them); a copy only for one that is not.
    std::vector<std::string_view> chunkIds(files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const std::optional<std::string>& key = files_[i].node->storageKey;
      if (!key) {
        state_.errors.push_back(files_[i].node->relativePath + ": no storage key in the manifest");
      } else if (std::any_of(key->begin(), key->end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        chunkIds[i] = lowered_.emplace_back(lowerChunkId(*key));
      } else {
        chunkIds[i] = *key;
      }
    }
    ChunkResolver& resolver = *session_.resolver;
    readPlan_ = planRestoreReads(resolver, chunkIds);
    if (!readPlan_.notInCatalog.empty()) {
      std::vector<std::string_view> unlisted;
      for (std::size_t file : readPlan_.notInCatalog) unlisted.push_back(chunkIds[file]);
      if (findUnlistedChunks(session_, unlisted)) readPlan_ = planRestoreReads(resolver, chunkIds);
    }
    for (std::size_t file : readPlan_.notInCatalog) {
      // A copy recorded as damaged is read again after the others: the
      // record may stem from a read damaged on the way.
      if (!chunkIds[file].empty() && !resolver.recordedDamagedCopies(chunkIds[file]).empty()) {
        recordedOnly_.emplace_back(file, chunkIds[file]);
      } else {
        const FileTreeNode& node = *files_[file].node;
        state_.addError(downloadError(node, resolver.unavailableDetail(lowerChunkId(node.storageKey.value_or("")))));
      }
    }
  }

  // The loops take the segments one at a time and write their files.
  // Raises BackupCancelledException when cancelled (files written stay).
  void readSegments(const RealRestoreRunner::Options& options) {
    ChunkResolver& resolver = *session_.resolver;
    const std::optional<CancellationToken>& cancelToken = cancelToken_;
    // By default each loop decrypts with an encryptor of its own: no worker
    // pool and no message exchange per file.
    const bool decryptInLoops = options.decryptInLoops && session_.keyBytes.has_value();
    std::unique_ptr<RestoreDecryptWorkerPool> pool =
        decryptInLoops ? nullptr : RestoreDecryptWorkerPool::trySpawn(session_.keyBytes, options.decryptWorkerBody);
    RestoredFileReader reader(resolver, pool.get(), session_.plan.encryptor, session_.plan.fallback);
    CancellationRegistration onCancel;
    if (cancelToken && pool) onCancel = cancelToken->whenCancelled([&pool] { pool->cancelAll(); });

    // The pieces of every stream that may run at once stay idle between
    // streams: no more than the streams let through the gate ever use.
    ScratchPool streamPieces(static_cast<std::size_t>(kStreamPieceBytes),
                             static_cast<std::size_t>(kStreamsAtOnce) * kStreamPiecesAhead);
    StreamGate streams(kStreamsAtOnce);
    SegmentRestorer restorer{*session_.backend, resolver, reader, target_, files_, state_, onProgress_,
                             session_.totalFiles, session_.totalBytes, session_.started, session_.key(),
                             session_, streamPieces, streams};
    RestoreSession& session = session_;
    LoopState& state = state_;
    const RestoreReadPlan& readPlan = readPlan_;
    auto loop = [&] {
      std::unique_ptr<AesGcmEncryptor> own;
      if (decryptInLoops) {
        try {
          // The portable cipher opens a chunk where it lies in the loop's
          // buffer; any other would decrypt it into a new buffer of its own,
          // copied back and cleared, for every chunk.
          own = std::make_unique<PortableAesGcmEncryptor>(*session.keyBytes);
        } catch (const std::exception& e) {
          // The reader's shared encryptor serves this loop instead.
          std::cerr << "RealRestoreRunner: no encryptor of its own for a restore loop: " << oneLineText(e.what())
                    << "\n";
        }
      }
      struct Dispose {
        AesGcmEncryptor* encryptor;
        ~Dispose() {
          if (encryptor) encryptor->dispose();
        }
      } dispose{own.get()};
      ScratchBuffer buffer;  // the segments' bytes, one after another
      for (;;) {
        if (isCancelled(cancelToken)) {
          state.cancelled = true;
          return;
        }
        const std::size_t index = state.next.fetch_add(1);
        if (index >= readPlan.segments.size()) return;
        restorer.restore(readPlan.segments[index], cancelToken, own.get(), buffer);
      }
    };

    const int loops = std::max(1, options.restoreLoops);
    std::vector<std::thread> threads;
    std::exception_ptr startFailure;
    try {
      for (int i = 0; i < loops; ++i) threads.emplace_back(loop);
    } catch (...) {
      // Fewer threads than asked still restore everything; none at all runs here.
      startFailure = std::current_exception();
    }
    if (threads.empty()) loop();
    for (auto& t : threads) t.join();
    for (const auto& [file, chunkId] : recordedOnly_) {
      if (state.cancelled || isCancelled(cancelToken)) break;
      if (!restorer.restoreFromRecordedCopy(file, chunkId, nullptr)) {
        state.addError(downloadError(*files_[file].node, resolver.unavailableDetail(chunkId)));
      }
    }

    onCancel.reset();
    if (pool) {
      if (isCancelled(cancelToken)) pool->cancelAll();
      pool->shutdownAll();
    }
    if (state.cancelled || isCancelled(cancelToken)) {
      // The last report tells exactly how many files were placed whole
      // before the stop (reports are otherwise a quarter second apart).
      if (onProgress_) {
        onProgress_(makeProgress(state.filesRestored, session.totalFiles, state.bytesRestored, session.totalBytes,
                                 session.started, ""));
      }
      throw BackupCancelledException();
    }
  }

  // The counts and errors of the run into `result`.
  void finish(FileRestoreResult& result) {
    result.filesRestored = state_.filesRestored;
    result.leftoversRemoved = state_.leftoversRemoved;
    result.bytesRestored = state_.bytesRestored;
    result.errors = std::move(state_.errors);
    result.success = result.errors.empty();
  }

 private:
  RestoreSession& session_;
  RestoreTargetFolder target_;
  const RestoreProgressCallback& onProgress_;
  const std::optional<CancellationToken>& cancelToken_;
  LoopState state_;
  std::vector<PlannedFile> files_;
  // Each folder once, numbered by the target ("\0"-joined components).
  std::unordered_map<std::string, std::size_t> folders_;
  std::size_t rootFolder_ = 0;
  // The lower-cased copies of ids the selection holds in upper case; the
  // plan's chunk ids view them and the selection's own.
  std::deque<std::string> lowered_;
  RestoreReadPlan readPlan_;
  // Files whose chunk only a copy recorded as damaged holds, with its id.
  std::vector<std::pair<std::size_t, std::string_view>> recordedOnly_;
};

}  // namespace

std::unique_ptr<RestoreSession> RealRestoreRunner::openSession(const ManifestInfo& restorePoint,
                                                               const std::vector<FileTreeNode>& selection,
                                                               std::optional<std::size_t> sourceDestination,
                                                               FileRestoreResult& result) const {
  auto session = std::make_unique<RestoreSession>();
  session->plan = planDecryptFromManifest(restorePoint.manifest, keys());
  if (session->plan.error) {
    result.success = false;
    result.errors.push_back(*session->plan.error);
    return nullptr;
  }
  session->backend = sourceBackend(restorePoint, sourceDestination);
  session->started = std::chrono::steady_clock::now();
  session->totalBytes = selectedBytes(selection);
  session->files = selectedFiles(selection);
  session->totalFiles = static_cast<std::int64_t>(session->files.size());
  if (session->plan.encryptor) session->keyBytes = session->plan.encryptor->keyBytes();
  // While a rotation is open, the point's packs may lie under its other key.
  std::optional<PackKeyTag> otherTag;
  if (session->plan.encryptor && session->plan.fallback) {
    session->fallbackKeyBytes = session->plan.fallback->keyBytes();
    otherTag = PackKeyTag::forDataKey(*session->fallbackKeyBytes);
  }
  session->resolver = std::make_unique<ChunkResolver>(session->backend, restorePoint.backupSet.id(),
                                                      restorePoint.backupSet.storeUserIdOr(userId_));
  session->resolver->loadCatalogForRestore(PackKeyTag::forRun(session->key()), otherTag);
  // Without the list of the set's packs no chunk can be found: the restore
  // fails at once with the destination's reason, before it creates the
  // target folder or archive, instead of failing every file as missing.
  if (const std::optional<std::string>& failure = session->resolver->listingFailure())
    throw StorageError("Cannot read the backup from " + session->backend->name() + ": " + *failure);
  // What a damaged index may no longer list: a pack walked to check it looks
  // for the selection's chunks.
  std::vector<std::string_view> sought;
  sought.reserve(session->files.size());
  for (const FileTreeNode* file : session->files) {
    if (file->storageKey) sought.push_back(*file->storageKey);
  }
  session->resolver->noteSought(sought);
  return session;
}

FileRestoreResult RealRestoreRunner::restore(const std::string& targetFolder, const ManifestInfo& restorePoint,
                                             const RestoreProgressCallback& onProgress,
                                             const std::vector<FileTreeNode>& selection,
                                             const std::optional<CancellationToken>& cancelToken,
                                             std::optional<std::size_t> sourceDestination) {
  FileRestoreResult result;
  result.targetPath = targetFolder;
  std::unique_ptr<RestoreSession> session = openSession(restorePoint, selection, sourceDestination, result);
  if (!session) return result;
  FolderRestore run(*session, targetFolder, onProgress, cancelToken);
  run.placeFiles();
  run.prepareFolders();
  run.planReads();
  run.readSegments(options_);
  run.finish(result);
  return result;
}

}  // namespace corvane
