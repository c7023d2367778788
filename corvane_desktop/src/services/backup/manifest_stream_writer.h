#pragma once
// Writes a file manifest into a file a piece at a time, so that the
// manifest's size costs a few hundred kilobytes of buffers rather than the
// whole text (and, encrypted, the blob and its base64 twice more). The file
// holds exactly the bytes fileManifestJson() gives, or, with a key, the
// bytes encryptedManifestEnvelope() gives for that text (apart from the
// random IV): the text is encrypted as one AES-GCM blob and its base64 is
// written between the envelope's fields and its closing.
//
// Use: construct (creates or truncates the file and writes the head), add()
// every entry in order, finish() (returns the file's size). The file is left
// in place on every path; the caller stores it and removes it. A failing
// write raises FileSystemError; the writer is then unusable.
//
// One writer serves one file on one thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "services/backup/file_manifest.h"
#include "services/keys/kdf_params.h"

namespace corvane {

// What an encrypted manifest is written with; the views must outlive the
// writer's constructor (the key is copied into the cipher, the rest into the
// envelope's head).
struct ManifestEnvelopeKey {
  ByteSpan dataKey;  // 32 bytes
  const KdfParams& kdfParams;
  const std::optional<Bytes>& wrappedDataKey;
};

class ManifestStreamWriter {
 public:
  // Plain text is written (and encrypted) in pieces of about this size.
  static constexpr std::size_t kDefaultPieceSize = 256 * 1024;

  // Without a key the manifest is written as plain text. `pieceSize` is at
  // least 1 (tests use small ones to cut the text at every offset).
  ManifestStreamWriter(const std::filesystem::path& path, const FileManifestHeader& header,
                       const std::optional<ManifestEnvelopeKey>& key, std::size_t pieceSize = kDefaultPieceSize);
  ~ManifestStreamWriter();
  ManifestStreamWriter(const ManifestStreamWriter&) = delete;
  ManifestStreamWriter& operator=(const ManifestStreamWriter&) = delete;

  // The next file of the manifest; its path texts must be valid UTF-8.
  void add(const FileManifestEntry& entry);
  // The next files of the manifest, in order, as add() would write them:
  // their texts are made on up to `threads` threads, `blockEntries` at a
  // time, while this thread encrypts and writes the ones before them.
  void addAll(const std::vector<FileManifestEntry>& entries, std::size_t threads, std::size_t blockEntries = 2048);
  // Closes the text (and the envelope), flushes and closes the file; returns
  // its size in bytes. Nothing may be added afterwards (StateError). The
  // file's bytes are handed to the disk as they are written, so the sync
  // that stores it finds little left to do.
  std::uint64_t finish();

 private:
  class Encoder;

  void flushText();
  void writeOut(std::string_view bytes);

  std::string path_;
  int fd_ = -1;
  std::unique_ptr<Encoder> encoder_;  // absent: plain text
  std::string text_;                  // plain text not yet written
  std::size_t pieceSize_;
  std::uint64_t written_ = 0;
  std::uint64_t hinted_ = 0;  // bytes the system was asked to start writing to disk
  bool first_ = true;
  bool finished_ = false;
};

}  // namespace corvane
