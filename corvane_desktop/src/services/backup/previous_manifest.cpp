#include "services/backup/previous_manifest.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>

#include "common/errors.h"
#include "common/time_format.h"
#include "models/json_reading.h"
#include "common/base64.h"
#include "encryption/aes_gcm_encryptor.h"
#include "encryption/aes_gcm_stream.h"
#include "services/catalog/compact_manifest_scan.h"

namespace corvane {

namespace {

// 64 lower-case hex digits as 32 bytes; nothing for any other text.
std::optional<Sha256Digest> digestOf(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Sha256Digest out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (std::size_t k = 0; k < 2; ++k) {
      const char c = hex[2 * i + k];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else return std::nullopt;
      v = v * 16 + d;
    }
    out[i] = static_cast<std::uint8_t>(v);
  }
  return out;
}

// Reads a manifest as a stream of JSON events: the files of its "files"
// list go straight into the index, and the few top-level fields that tell
// whether and how it is encrypted are kept. Entries are checked as strictly
// as the document form was read: a file entry that is not an object, lacks
// one of its fields or holds one of the wrong type fails the whole load.
class ManifestReader : public nlohmann::json_sax<Json> {
 public:
  explicit ManifestReader(PreviousManifestIndex& index) : index_(&index) {}

  bool markerPresent = false;              // "manifest_body_encryption" not null
  bool versionPresent = false;             // "encryption_version" not null
  std::optional<std::string> marker;       // its text, when it is one
  std::optional<std::string> encryptedBody;
  // The body of an envelope in the backup's compact form, viewing the text
  // read (which the caller decodes in place), instead of encryptedBody.
  std::optional<std::string_view> compactBody;

  bool null() override { return scalar(Kind::null); }
  bool boolean(bool) override { return scalar(Kind::other); }
  bool number_integer(number_integer_t v) override { return number(v); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<std::int64_t>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(static_cast<std::int64_t>(v)); }
  bool binary(binary_t&) override { return scalar(Kind::other); }

  bool string(string_t& value) override {
    if (depth_ == 1) {
      if (topKey_ == "manifest_body_encryption") marker = value;
      if (topKey_ == "encrypted_body") encryptedBody = std::move(value);
      return scalar(Kind::other);
    }
    if (inEntry()) {
      if (entryKey_ == "relative_path") relativePath_ = std::move(value);
      else if (entryKey_ == "hash") hash_ = std::move(value);
      else if (entryKey_ == "modified_at") modifiedAt_ = std::move(value);
      else if (entryKey_ == "size") return fail("manifest file entry size is not a number");
      return true;
    }
    return scalar(Kind::other);
  }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (!container()) return false;
    if (depth_ == 2 && inFiles_) {
      relativePath_.reset();
      hash_.reset();
      modifiedAt_.reset();
      size_.reset();
      entryKey_.clear();
    }
    ++depth_;
    return true;
  }

  bool end_object() override {
    if (inEntry() && !addEntry()) return false;
    --depth_;
    return true;
  }

  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("manifest is not a JSON object");
    if (depth_ == 1 && topKey_ == "files") {
      // A repeated key counts once: the last one wins, as in a document.
      *index_ = PreviousManifestIndex();
      inFiles_ = true;
      ++depth_;
      return true;
    }
    if (!container()) return false;
    ++depth_;
    return true;
  }

  bool end_array() override {
    if (depth_ == 2 && inFiles_) inFiles_ = false;
    --depth_;
    return true;
  }

  bool key(string_t& value) override {
    if (depth_ == 1) topKey_ = value;
    if (depth_ == 3 && inFiles_) entryKey_ = value;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  enum class Kind { null, other };

  bool inEntry() const { return inFiles_ && depth_ == 3; }

  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  // What a scalar value means where it stands.
  bool scalar(Kind kind) {
    if (depth_ == 0) return fail("manifest is not a JSON object");
    if (depth_ == 1) {
      if (topKey_ == "manifest_body_encryption") markerPresent = kind != Kind::null;
      if (topKey_ == "encryption_version") versionPresent = kind != Kind::null;
      if (topKey_ == "files") {
        if (kind != Kind::null) return fail("manifest files is not a list");
        *index_ = PreviousManifestIndex();
      }
      return true;
    }
    if (depth_ == 2 && inFiles_) return fail("manifest file entry is not an object");
    if (inEntry()) {
      if (entryKey_ == "size") return fail("manifest file entry size is not a number");
      if (entryKey_ == "relative_path" || entryKey_ == "hash" || entryKey_ == "modified_at") {
        return fail("manifest file entry " + entryKey_ + " is not a text");
      }
    }
    return true;
  }

  bool number(std::int64_t value) {
    if (inEntry()) {
      if (entryKey_ == "size") {
        size_ = value;
        return true;
      }
      if (entryKey_ == "relative_path" || entryKey_ == "hash" || entryKey_ == "modified_at") {
        return fail("manifest file entry " + entryKey_ + " is not a text");
      }
      return true;
    }
    return scalar(Kind::other);
  }

  // An object or a list opening where a value stands.
  bool container() {
    if (depth_ == 1) {
      if (topKey_ == "files") return fail("manifest files is not a list");
      if (topKey_ == "manifest_body_encryption") markerPresent = true;
      if (topKey_ == "encryption_version") versionPresent = true;
      return true;
    }
    if (inEntry()) return scalar(Kind::other);
    return true;
  }

  bool addEntry() {
    if (!relativePath_) return fail("manifest file entry has no relative_path");
    if (!hash_) return fail("manifest file entry has no hash");
    if (!size_) return fail("manifest file entry has no size");
    if (!modifiedAt_) return fail("manifest file entry has no modified_at");
    PreviousFile file;
    if (!parseIsoString(*modifiedAt_, file.modifiedAt)) {
      return fail("manifest file entry modified_at is not a time: " + *modifiedAt_);
    }
    file.relativePath = *relativePath_;  // copied by add()
    file.hash = digestOf(*hash_);
    file.size = *size_;
    index_->add(std::move(file));
    return true;
  }

  PreviousManifestIndex* index_;
  int depth_ = 0;
  bool inFiles_ = false;
  std::string topKey_;
  std::string entryKey_;
  std::optional<std::string> relativePath_;
  std::optional<std::string> hash_;
  std::optional<std::string> modifiedAt_;
  std::optional<std::int64_t> size_;
  std::optional<std::string> error_;
};

template <typename Text>
void readManifest(const Text& text, ManifestReader& reader) {
  const bool ok = Json::sax_parse(text.begin(), text.end(), &reader);
  if (!ok || reader.error()) throw FormatError(reader.error().value_or("manifest is not valid JSON"));
}

// Entries of a compact file list: each begins with this text, which no
// JSON string holds (its quotes would be escaped).
constexpr std::string_view kEntryStart = "{\"path\":";

std::size_t countEntryStarts(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find(kEntryStart); at != std::string_view::npos;
       at = text.find(kEntryStart, at + kEntryStart.size())) {
    ++count;
  }
  return count;
}

// The entries of a compact file list into `index`, read on several threads
// (runs of at least 4 MiB). The entries of each run are counted first, so
// that every run writes its records straight into its own part of one list
// (no list per run to gather afterwards) and its paths into blocks of its
// own; false when any entry is refused.
bool readCompactEntriesInto(std::string_view entries, PreviousManifestIndex& index) {
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t wanted = std::max<std::size_t>(1, std::min(threads, entries.size() / (4u << 20)));
  const std::vector<std::string_view> runs = cutCompactEntries(entries, wanted);
  std::vector<std::size_t> firsts(runs.size() + 1, 0);
  std::vector<TextArena> texts(runs.size());
  std::vector<char> ok(runs.size(), 0);
  std::vector<PreviousFile> files;
  auto onRuns = [&](const std::function<void(std::size_t)>& work) {
    std::vector<std::thread> pool;
    for (std::size_t i = 1; i < runs.size(); ++i) pool.emplace_back(work, i);
    if (!runs.empty()) work(0);
    for (auto& t : pool) t.join();
  };
  onRuns([&](std::size_t i) { firsts[i + 1] = countEntryStarts(runs[i]); });
  for (std::size_t i = 0; i < runs.size(); ++i) firsts[i + 1] += firsts[i];
  files.resize(firsts.back());
  onRuns([&](std::size_t i) {
    LocalTimeReader times;
    std::size_t next = firsts[i];
    ok[i] = scanCompactEntries(runs[i], [&](const CompactManifestEntry& entry) {
      if (next == firsts[i + 1]) return false;  // more entries than starts: not the compact form
      PreviousFile& file = files[next++];
      if (!times.read(entry.modifiedAt, file.modifiedAt)) return false;
      file.relativePath = texts[i].copy(entry.relativePath);
      file.hash = digestOf(entry.hash);
      file.size = entry.size;
      return true;
    });
    if (next != firsts[i + 1]) ok[i] = 0;
  });
  for (char good : ok) {
    if (!good) return false;
  }
  TextArena all;
  for (TextArena& t : texts) all.adopt(std::move(t));
  index.addAll(std::move(files), std::move(all));
  return true;
}

// Reads the text as the file backup writes it, the manifest's entries on
// several threads, the envelope's body viewed where it stands; false (the
// reader and the index then half-filled) for a text in any other form,
// which the event reader must read instead (compact_manifest_scan.h).
bool readCompactManifest(std::string_view text, ManifestReader& reader, PreviousManifestIndex& index) {
  if (const std::optional<CompactManifestText> split = splitCompactManifest(text)) {
    std::string head(split->head);
    head += "]}";
    if (!Json::sax_parse(head.begin(), head.end(), &reader) || reader.error()) return false;
    return readCompactEntriesInto(split->entries, index);
  }
  if (const std::optional<CompactEnvelopeText> split = splitCompactEnvelope(text)) {
    std::string head(split->head);
    head += "\"}";
    if (!Json::sax_parse(head.begin(), head.end(), &reader) || reader.error()) return false;
    if (!reader.encryptedBody || !reader.encryptedBody->empty()) return false;
    reader.encryptedBody.reset();
    reader.compactBody = split->body;
    return true;
  }
  return false;
}

// Reads a whole manifest text into a fresh reader over `index`.
void readManifestText(std::string_view text, ManifestReader& reader, PreviousManifestIndex& index) {
  if (readCompactManifest(text, reader, index)) return;
  index = PreviousManifestIndex();
  reader = ManifestReader(index);
  readManifest(text, reader);
}

// The plaintext of an AES-GCM blob, decrypted over the blob's own bytes;
// raises like AesGcmEncryptor::decrypt and hands out nothing unverified.
ByteSpan decryptInPlace(std::span<std::uint8_t> blob, AesGcmEncryptor& encryptor) {
  constexpr std::size_t kIv = AesGcmEncryptor::kIvSize;
  constexpr std::size_t kTag = AesGcmEncryptor::kTagSize;
  if (blob.size() < kIv + kTag) throw InvalidArgumentError("Data too short to contain IV and auth tag");
  Bytes key = encryptor.keyBytes();
  try {
    AesGcmStreamDecryptor decryptor(key, ByteSpan(blob.data(), kIv));
    secureZero(key);
    const ByteSpan cipher(blob.data() + kIv, blob.size() - kIv - kTag);
    decryptor.update(cipher, blob.data() + kIv);
    decryptor.finish(ByteSpan(blob.data() + blob.size() - kTag, kTag));
    return cipher;
  } catch (...) {
    secureZero(key);
    throw;
  }
}

// Gives the whole pages within [from, from + length) back to the system;
// they read as zeros afterwards. For the part of a buffer that stays
// allocated but is never read again.
void releasePages(const std::uint8_t* from, std::size_t length) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(from);
  const std::uintptr_t begin = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + length) / page * page;
  if (page > 0 && end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

std::size_t pathHash(std::string_view path) { return std::hash<std::string_view>{}(path); }

}  // namespace

std::string_view TextArena::copy(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > room_) {
    // A text longer than a quarter block gets a block of its own; the
    // room left in the last block is given up.
    const std::size_t size = std::max(text.size(), kBlockSize);
    blocks_.push_back(std::unique_ptr<char[]>(new char[size]));
    used_ = 0;
    room_ = text.size() > kBlockSize / 4 ? 0 : size;
    if (room_ == 0) {
      std::memcpy(blocks_.back().get(), text.data(), text.size());
      return {blocks_.back().get(), text.size()};
    }
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  room_ -= text.size();
  return {at, text.size()};
}

void TextArena::adopt(TextArena&& other) {
  // In front, so that the last block (and its room) stays this arena's.
  blocks_.insert(blocks_.begin(), std::make_move_iterator(other.blocks_.begin()),
                 std::make_move_iterator(other.blocks_.end()));
  other.blocks_.clear();
  other.used_ = other.room_ = 0;
}

void PreviousManifestIndex::reserve(std::size_t count) {
  files_.reserve(count);
  growTable(count);
}

void PreviousManifestIndex::growTable(std::size_t count) {
  std::size_t want = 16;
  while (want < count * 2) want *= 2;
  if (want <= slots_.size()) return;
  std::vector<std::uint32_t>(want, 0).swap(slots_);
  const std::size_t mask = want - 1;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    std::size_t at = pathHash(files_[i].relativePath) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<std::uint32_t>(i + 1);
  }
}

void PreviousManifestIndex::place(PreviousFile&& file) {
  if ((files_.size() + 1) * 2 > slots_.size()) growTable(std::max<std::size_t>(files_.size() + 1, files_.size() * 2));
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = pathHash(file.relativePath) & mask;
  while (slots_[at] != 0) {
    PreviousFile& old = files_[slots_[at] - 1];
    if (old.relativePath == file.relativePath) {
      old = file;
      return;
    }
    at = (at + 1) & mask;
  }
  files_.push_back(file);
  slots_[at] = static_cast<std::uint32_t>(files_.size());
}

void PreviousManifestIndex::add(PreviousFile file) {
  file.relativePath = texts_.copy(file.relativePath);
  place(std::move(file));
}

void PreviousManifestIndex::addAll(std::vector<PreviousFile>&& files, TextArena&& texts) {
  texts_.adopt(std::move(texts));
  if (!files_.empty()) {
    for (PreviousFile& file : files) place(std::move(file));
    std::vector<PreviousFile>().swap(files);
    return;
  }
  // Taken as they stand, then closed up where a repeated path replaced an
  // earlier file: a file only ever moves down, before its slot is made.
  files_ = std::move(files);
  slots_.clear();
  std::size_t want = 16;
  while (want < files_.size() * 2) want *= 2;
  slots_.assign(want, 0);
  const std::size_t mask = want - 1;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    std::size_t at = pathHash(files_[i].relativePath) & mask;
    bool repeated = false;
    while (slots_[at] != 0) {
      PreviousFile& old = files_[slots_[at] - 1];
      if (old.relativePath == files_[i].relativePath) {
        old = files_[i];
        repeated = true;
        break;
      }
      at = (at + 1) & mask;
    }
    if (repeated) continue;
    if (kept != i) files_[kept] = files_[i];
    slots_[at] = static_cast<std::uint32_t>(++kept);
  }
  files_.resize(kept);
}

const PreviousFile* PreviousManifestIndex::find(std::string_view relativePath) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = pathHash(relativePath) & mask; slots_[at] != 0; at = (at + 1) & mask) {
    const PreviousFile& file = files_[slots_[at] - 1];
    if (file.relativePath == relativePath) return &file;
  }
  return nullptr;
}

void PreviousManifestLog::backend(std::string operation, std::string key, std::int64_t durationMs,
                                  RunLogBackendDetails details) {
  lines_.push_back(Line{false, std::move(operation), std::move(key), durationMs, std::move(details)});
}

void PreviousManifestLog::error(std::string message) { lines_.push_back(Line{true, std::move(message), {}, 0, {}}); }

void PreviousManifestLog::writeTo(RunLogger& log) const {
  for (const Line& line : lines_) {
    if (line.isError) {
      log.error(line.operationOrMessage);
    } else {
      log.backend(line.operationOrMessage, line.key, line.durationMs, line.details);
    }
  }
}

std::string manifestsPrefixFor(const std::string& userId, const std::string& setId) {
  return "users/" + userId + "/sets/" + setId + "/manifests/";
}

PreviousManifest loadPreviousManifest(BackupBackend& backend, const std::string& manifestsPrefix,
                                      AesGcmEncryptor* encryptor, PreviousManifestLog& log) {
  PreviousManifest out;
  try {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> keys = backend.list(manifestsPrefix);
    log.backend("list", manifestsPrefix, millisecondsSince(t0));
    keys.erase(std::remove_if(keys.begin(), keys.end(),
                              [](const std::string& k) { return k.size() < 5 || k.compare(k.size() - 5, 5, ".json") != 0; }),
               keys.end());
    if (keys.empty()) return out;
    std::sort(keys.begin(), keys.end());
    out.key = keys.back();

    t0 = std::chrono::steady_clock::now();
    std::optional<Bytes> bytes;
    try {
      bytes = backend.get(*out.key);
    } catch (const std::exception& e) {
      log.backend("get", *out.key, millisecondsSince(t0), {.error = std::string(e.what())});
      throw;
    }
    if (!bytes) {
      log.backend("get", *out.key, millisecondsSince(t0), {.error = std::string("returned null")});
      return out;
    }
    log.backend("get", *out.key, millisecondsSince(t0), {.sizeBytes = static_cast<std::int64_t>(bytes->size())});

    ManifestReader outer(out.index);
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    readManifestText(text, outer, out.index);
    out.encrypted = outer.markerPresent || outer.versionPresent;
    if (!outer.markerPresent) return out;
    if (!encryptor) throw StateError("manifest " + *out.key + " is encrypted and no data key is unlocked");
    if (outer.marker != "v1") throw StateError("manifest body encryption is not \"v1\"");
    if (!outer.encryptedBody && !outer.compactBody) {
      throw StateError("Manifest declares manifest_body_encryption but encrypted_body is missing or not a string");
    }
    const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    // The body of the backup's own form is decoded over its letters in the
    // stored bytes, and decrypted there: a large set's body runs to tens of
    // megabytes, which copies would hold twice or three times over.
    Bytes copy;
    std::span<std::uint8_t> blob;
    if (outer.compactBody) {
      const std::span<std::uint8_t> letters(bytes->data() + (outer.compactBody->data() - text.data()),
                                            outer.compactBody->size());
      if (const std::optional<std::size_t> decoded = decodeCompactBodyInPlace(letters, threads)) {
        blob = letters.first(*decoded);
        // The letters past the decoded bytes are never read again: their
        // pages (a quarter of the stored manifest) go back to the system.
        releasePages(bytes->data() + (blob.data() - bytes->data()) + blob.size(),
                     bytes->size() - static_cast<std::size_t>(blob.data() - bytes->data()) - blob.size());
      } else {
        copy = decodeCompactBody(*outer.compactBody, threads);
        Bytes().swap(*bytes);
        blob = copy;
      }
    } else {
      copy = decodeCompactBody(*outer.encryptedBody, threads);
      outer.encryptedBody.reset();
      Bytes().swap(*bytes);
      blob = copy;
    }
    // Read only once its tag has verified.
    const ByteSpan body = decryptInPlace(blob, *encryptor);
    // The body alone lists the files.
    out.index = PreviousManifestIndex();
    ManifestReader inner(out.index);
    readManifestText(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), inner, out.index);
  } catch (const std::exception& e) {
    log.error(std::string("load previous manifest failed: ") + e.what());
    out.index = PreviousManifestIndex();
  }
  return out;
}

PreviousManifest loadPreviousManifest(BackupBackend& backend, const std::string& manifestsPrefix,
                                      AesGcmEncryptor* encryptor, RunLogger& log) {
  PreviousManifestLog lines;
  PreviousManifest out = loadPreviousManifest(backend, manifestsPrefix, encryptor, lines);
  lines.writeTo(log);
  return out;
}

}  // namespace corvane
