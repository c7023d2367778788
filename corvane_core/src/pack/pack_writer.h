#pragma once
// PackWriter assembles the one pack file of a backup run and its index file.
//
// Bodies are appended one by one; the writer lays them out back to back after
// the 16-byte pack header and records where each lies. It never needs the
// whole pack in memory: bodies are kept in memory until they add up to the
// memory threshold, and every body after that goes to a spool file in the
// spool folder (an unlinked temporary file, gone when the writer is
// destroyed). The file format does not depend on where a body was kept.
//
// The writer is open until buildIdxBytes() or streamPack() first runs; from
// then on it is finalised and appendChunk() fails.
//
// Pack file mode (options.packFile set): the writer builds the whole pack
// file, header included, in place at that path and keeps no body in memory.
// Besides appendChunk(), a caller may reserveEntry(): the writer lays out an
// entry of a known length and answers where it lies in the file, someone
// else writes the body there (by path, from another thread), and the entry
// is then committed, or aborted when the body could not be produced. An
// aborted entry at the end of the file is cut off; one in the middle is
// dropped when the writer is finalised, by moving the later bodies down, so
// the finished file never holds bytes that its index does not describe.
// Every few megabytes the writer asks the system to start writing the file
// to disk, so that the fsync of the finished file finds little left to do.
//
// One thread uses a writer
// (the pack writer worker); PackStreams it hands out read its bodies in place
// and must not outlive it. Costs: appendChunk moves the body into memory or
// writes it once to the spool; the index is built once (48 bytes per chunk)
// and cached; streaming copies spooled bytes once through a block buffer.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "hashing/content_hasher.h"
#include "pack/pack_stream.h"
#include "pack/spool_file.h"

namespace corvane {

// One appended chunk: its raw SHA-256, where its body starts counted from the
// end of the pack header, and the stored body's length.
struct PackEntry {
  Sha256Digest hash{};
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

struct PackWriterOptions {
  static constexpr std::size_t kDefaultMemoryThreshold = 64u << 20;
  static constexpr std::size_t kDefaultStreamBlockSize = 4u << 20;

  // Body bytes kept in memory; bodies beyond go to the spool file.
  std::size_t memoryThreshold = kDefaultMemoryThreshold;
  // Folder of the spool file; empty means the system temporary folder.
  std::filesystem::path spoolFolder;
  // Largest piece a PackStream reads back from the spool at once.
  std::size_t streamBlockSize = kDefaultStreamBlockSize;
  // Opens the spool file; empty means openTempSpoolFile. Tests put a failing
  // spool here.
  SpoolFileOpener openSpool;
  // Pack file mode: the path of the pack file to build (it must not exist
  // yet); empty means memory plus the temporary spool.
  std::filesystem::path packFile;
  // Pack file mode: opens the pack file; empty means openNamedSpoolFile.
  // Tests put a file here that fails on cue (a full disk).
  std::function<std::unique_ptr<NamedSpoolFile>(const std::filesystem::path&)> openPackFile;
  // Pack file mode: bytes laid out between two writeback hints.
  std::size_t writebackStep = 32u << 20;
};

// Where a reserved entry's body goes: the entry's number (for commit and
// abort) and the byte offset in the pack file, header included.
struct PackReservation {
  std::size_t entry = 0;
  std::uint64_t fileOffset = 0;
};

class PackWriter {
 public:
  PackWriter();
  explicit PackWriter(PackWriterOptions options);
  ~PackWriter();
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;

  // Appends one stored body with the 32-byte raw hash of its chunk's
  // plaintext; plaintextSize (absent: the body's length) is added to
  // totalChunkBytes. Does not look for duplicates. Raises StateError "PackWriter
  // has already been finalised", InvalidArgumentError ("hash.length") for a
  // hash that is not 32 bytes, or FileSystemError when the spool cannot be
  // written; a failed call leaves the writer as it was.
  PackEntry appendChunk(Bytes body, ByteSpan hash, std::optional<std::int64_t> plaintextSize = std::nullopt);

  // appendChunk() for several bodies in order. In pack file mode they are
  // written with one gathered write, and either all are appended or, when
  // the write or any hash fails, none (the writer as it was); otherwise each
  // goes as appendChunk() sends it, and a failure leaves the ones before it
  // appended. Raises like appendChunk().
  struct ChunkToAppend {
    Bytes body;
    ByteSpan hash;
    std::optional<std::int64_t> plaintextSize;
  };
  void appendChunks(std::vector<ChunkToAppend>& chunks);

  // Pack file mode only (StateError otherwise, or when finalised): lays out
  // an entry of `length` body bytes for the chunk `hash` and returns where
  // its body must be written. An empty `hash` leaves the chunk to be named
  // at commitEntry(): a body can then be written while its id is still
  // being computed. Raises like appendChunk().
  PackReservation reserveEntry(ByteSpan hash, std::int64_t length, std::optional<std::int64_t> plaintextSize);
  // The reserved body is in the file: the entry is part of the pack. `hash`
  // (32 bytes) names the chunk of an entry reserved without one; for the
  // others it is empty or the id they were reserved for. Otherwise
  // InvalidArgumentError ("hash.length", or "hash" for another id), and the
  // entry stays reserved.
  void commitEntry(std::size_t entry, ByteSpan hash = {});
  // The reserved body could not be written: the entry leaves the pack. An
  // entry that is neither committed nor aborted when the writer is finalised
  // is dropped like an aborted one. Unknown or settled entries: StateError.
  void abortEntry(std::size_t entry);
  // Pack file mode: the pack file's path (it exists once a body was laid out).
  const std::filesystem::path& packFilePath() const { return options_.packFile; }
  // Reserved entries neither committed nor aborted yet.
  std::size_t pendingCount() const { return pendingCount_; }

  // Pack file mode only: finalises the writer and returns the path of the
  // complete pack file (totalPackSize() bytes). The file stays the writer's:
  // it is removed with the writer unless it was renamed away by then.
  const std::filesystem::path& finishPackFile();

  // Finalises the writer and returns the whole index file; later calls return
  // the same bytes. The reference lives as long as the writer.
  const Bytes& buildIdxBytes();

  // Finalises the writer and returns a new stream of the whole pack file.
  // Every call gives a stream of the same bytes.
  PackStream streamPack();

  std::size_t chunkCount() const { return entries_.size() - droppedCount_; }
  // 16 + every body's length: the size the pack file will have.
  std::int64_t totalPackSize() const;
  // Sum of the plaintext sizes given (or body lengths where none was given).
  std::int64_t totalChunkBytes() const { return totalChunkBytes_; }
  bool isFinalized() const { return finalized_; }
  // Every entry, in pack order (in pack file mode, once finalised).
  const std::vector<PackEntry>& entries() const { return entries_; }

 private:
  // pendingUnnamed: reserved without its chunk id, which the commit brings.
  enum class EntryState : std::uint8_t { stored, pending, pendingUnnamed, dropped };
  static bool isPending(EntryState s) { return s == EntryState::pending || s == EntryState::pendingUnnamed; }

  bool packFileMode() const { return !options_.packFile.empty(); }
  void markFinalized();
  // Writes a body to the end of the spool, opening it first if needed.
  void spool(ByteSpan body);
  // Pack file mode: creates the file with its header on first use.
  SpoolFile& packFile();
  PackEntry& settle(std::size_t entry);
  // Pack file mode: cuts dropped entries off the end of the file.
  void trimDroppedTail();
  // Pack file mode: moves the bodies after dropped entries down over them.
  void compact();
  void hintWriteback();

  PackWriterOptions options_;
  std::vector<Bytes> memoryBodies_;  // the first bodies, in append order
  std::uint64_t memoryBytes_ = 0;
  std::unique_ptr<SpoolFile> spool_;  // the bodies after them, back to back
  std::uint64_t spoolBytes_ = 0;
  bool spooling_ = false;  // once set, every later body goes to the spool
  std::vector<PackEntry> entries_;
  std::vector<EntryState> states_;           // pack file mode: one per entry
  std::vector<std::int64_t> plaintextSizes_;  // pack file mode: one per entry
  std::unique_ptr<NamedSpoolFile> packFile_;
  std::size_t pendingCount_ = 0;
  std::size_t droppedCount_ = 0;
  std::int64_t droppedBytes_ = 0;
  std::uint64_t writebackFrom_ = 0;
  std::int64_t bodyBytes_ = 0;
  std::int64_t totalChunkBytes_ = 0;
  bool finalized_ = false;
  std::optional<Bytes> idxBytes_;
};

}  // namespace corvane
