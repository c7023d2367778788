#include "services/backup/manifest_stream_writer.h"

#include <algorithm>
#include <future>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"
#include "common/scratch_buffer.h"
#include "encryption/aes_gcm_stream.h"

namespace corvane {

namespace {

// Bytes written between two requests to start writing them to disk.
constexpr std::uint64_t kWritebackStep = 4u << 20;

// Standard base64 with "=" padding over bytes that arrive in pieces: the 0-2
// bytes that do not fill a group of three wait for the next piece, so the
// text is the one the whole array would give.
class Base64StreamEncoder {
 public:
  // The most letters write() gives for `bytes` more bytes.
  std::size_t lettersFor(std::size_t bytes) const { return (carried_ + bytes) / 3 * 4; }

  // Writes the whole groups of what is carried and `bytes` at `out` (room
  // for lettersFor(bytes.size()) letters); returns how many letters it wrote.
  // The letters go into room the caller keeps from piece to piece: made
  // anew, cleared or appended a letter at a time, the encoding of a large
  // set's manifest took a good part of the run's serial tail.
  std::size_t write(char* out, ByteSpan bytes) {
    char* p = out;
    std::size_t i = 0;
    while (carried_ > 0 && carried_ < 3 && i < bytes.size()) carry_[carried_++] = bytes[i++];
    if (carried_ == 3) {
      p = writeGroup(p, carry_[0], carry_[1], carry_[2]);
      carried_ = 0;
    }
    for (; bytes.size() - i >= 3; i += 3) p = writeGroup(p, bytes[i], bytes[i + 1], bytes[i + 2]);
    while (i < bytes.size()) carry_[carried_++] = bytes[i++];
    return static_cast<std::size_t>(p - out);
  }

  void append(std::string& out, ByteSpan bytes) {
    const std::size_t at = out.size();
    out.resize(at + lettersFor(bytes.size()));
    out.resize(at + write(out.data() + at, bytes));
  }

  void finish(std::string& out) {
    if (carried_ == 0) return;
    const std::uint32_t v = (std::uint32_t{carry_[0]} << 16) | (carried_ == 2 ? std::uint32_t{carry_[1]} << 8 : 0u);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += carried_ == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
    carried_ = 0;
  }

 private:
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

  static char* writeGroup(char* p, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const std::uint32_t v = (std::uint32_t{a} << 16) | (std::uint32_t{b} << 8) | c;
    p[0] = kAlphabet[(v >> 18) & 63];
    p[1] = kAlphabet[(v >> 12) & 63];
    p[2] = kAlphabet[(v >> 6) & 63];
    p[3] = kAlphabet[v & 63];
    return p + 4;
  }

  std::uint8_t carry_[3] = {};
  std::size_t carried_ = 0;
};

}  // namespace

// Turns plain text into the base64 of its AES-GCM blob (IV, ciphertext, tag).
class ManifestStreamWriter::Encoder {
 public:
  explicit Encoder(ByteSpan key) : encryptor_(key) {}

  // The base64 of the blob's IV; first.
  void begin(std::string& out) { base64_.append(out, encryptor_.iv()); }
  // Encrypts `text` in place and gives its base64, valid until the next call:
  // the letters go into a buffer kept for every piece, never cleared.
  std::string_view encode(std::string& text) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(text.data());
    encryptor_.update(ByteSpan(bytes, text.size()), bytes);
    char* letters = reinterpret_cast<char*>(letters_.take(base64_.lettersFor(text.size())).data());
    return std::string_view(letters, base64_.write(letters, ByteSpan(bytes, text.size())));
  }
  // The base64 of the tag, padded.
  void finish(std::string& out) {
    base64_.append(out, encryptor_.finish());
    base64_.finish(out);
  }

 private:
  AesGcmStreamEncryptor encryptor_;
  Base64StreamEncoder base64_;
  ScratchBuffer letters_;
};

ManifestStreamWriter::ManifestStreamWriter(const std::filesystem::path& path, const FileManifestHeader& header,
                                           const std::optional<ManifestEnvelopeKey>& key, std::size_t pieceSize)
    : path_(path.string()), pieceSize_(pieceSize == 0 ? 1 : pieceSize) {
  // Both heads are built before the file exists, so a header the JSON
  // library refuses leaves nothing behind.
  std::string head;
  if (key) {
    encoder_ = std::make_unique<Encoder>(key->dataKey);
    head = encryptedManifestEnvelopeHead(key->kdfParams, key->wrappedDataKey);
    encoder_->begin(head);
  }
  text_ = fileManifestHead(header);
  text_.reserve(pieceSize_ + 4096);

  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) throw FileSystemError("open failed", path_, errno);
  writeOut(head);
}

ManifestStreamWriter::~ManifestStreamWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void ManifestStreamWriter::add(const FileManifestEntry& entry) {
  if (finished_) throw StateError("manifest already finished");
  appendFileManifestEntry(text_, entry, first_);
  first_ = false;
  if (text_.size() >= pieceSize_) flushText();
}

void ManifestStreamWriter::addAll(const std::vector<FileManifestEntry>& entries, std::size_t threads,
                                  std::size_t blockEntries) {
  if (finished_) throw StateError("manifest already finished");
  threads = std::max<std::size_t>(1, threads);
  blockEntries = std::max<std::size_t>(1, blockEntries);
  const bool firstAtStart = first_;
  // The texts of two rounds are in use at once (one made while the other is
  // written), each in a buffer of its own that keeps its room from round to
  // round: a block's text runs to a few hundred KiB, which made anew each
  // time would come as fresh pages, cleared and faulted in, for every block.
  std::vector<std::string> texts(2 * threads);
  // One round: `threads` blocks of texts, made at once into the texts of
  // the round's half.
  std::size_t rounds = 0;
  auto makeRound = [&](std::size_t from) {
    std::string* half = texts.data() + (rounds++ % 2) * threads;
    std::vector<std::future<std::string*>> blocks;
    for (std::size_t t = 0; t < threads && from < entries.size(); ++t, from += blockEntries) {
      const std::size_t to = std::min(entries.size(), from + blockEntries);
      std::string* text = half + t;
      blocks.push_back(std::async(std::launch::async, [&entries, text, from, to, firstAtStart] {
        text->clear();
        // Room for the whole block at once (each entry's texts and its other
        // fields take less than 250 bytes more than its two paths), so the
        // text is not doubled and copied as it grows.
        std::size_t estimate = 0;
        for (std::size_t i = from; i < to; ++i) estimate += entries[i].path.size() + entries[i].relativePath.size() + 250;
        text->reserve(estimate);
        for (std::size_t i = from; i < to; ++i) appendFileManifestEntry(*text, entries[i], firstAtStart && i == 0);
        return text;
      }));
    }
    return blocks;
  };
  const std::size_t roundEntries = threads * blockEntries;
  std::vector<std::future<std::string*>> round = makeRound(0);
  for (std::size_t at = 0; at < entries.size(); at += roundEntries) {
    // The other half's texts were all written in the previous turn.
    std::vector<std::future<std::string*>> next = makeRound(at + roundEntries);
    for (auto& block : round) {
      text_ += *block.get();
      first_ = false;
      if (text_.size() >= pieceSize_) flushText();
    }
    round = std::move(next);
  }
}

std::uint64_t ManifestStreamWriter::finish() {
  if (finished_) throw StateError("manifest already finished");
  finished_ = true;
  text_ += kFileManifestTail;
  flushText();
  if (encoder_) {
    std::string tail;
    encoder_->finish(tail);
    tail += kEncryptedManifestEnvelopeTail;
    writeOut(tail);
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw FileSystemError("close failed", path_, errno);
  return written_;
}

void ManifestStreamWriter::flushText() {
  if (encoder_) {
    writeOut(encoder_->encode(text_));
  } else {
    writeOut(text_);
  }
  text_.clear();
}

void ManifestStreamWriter::writeOut(std::string_view bytes) {
  if (fd_ < 0) throw StateError("manifest file is closed");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd_);
      fd_ = -1;
      throw FileSystemError("write failed", path_, error);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  if (written_ - hinted_ >= kWritebackStep) {
    // Only a hint: a failure leaves the work to the sync that stores the file.
    ::sync_file_range(fd_, static_cast<off_t>(hinted_), static_cast<off_t>(written_ - hinted_), SYNC_FILE_RANGE_WRITE);
    hinted_ = written_;
  }
}

}  // namespace corvane
