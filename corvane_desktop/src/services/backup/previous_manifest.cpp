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
#include "services/backup/manifest_event_reader.h"
#include "services/backup/previous_manifest_stream.h"
#include "services/catalog/compact_manifest_scan.h"
#include "services/catalog/restore_point_order.h"
#include "services/housekeeping/backup_run_start.h"

namespace corvane {

namespace {

template <typename Text>
void readManifest(const Text& text, ManifestEventReader& reader) {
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
      if (!previousFileOf(entry, times, file)) return false;
      file.relativePath = texts[i].copy(entry.relativePath);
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
bool readCompactManifest(std::string_view text, ManifestEventReader& reader, PreviousManifestIndex& index) {
  if (const std::optional<CompactManifestText> split = splitCompactManifest(text)) {
    if (!readManifestHead(split->head, "]}", reader)) return false;
    return readCompactEntriesInto(split->entries, index);
  }
  if (const std::optional<CompactEnvelopeText> split = splitCompactEnvelope(text)) {
    if (!readManifestHead(split->head, "\"}", reader)) return false;
    if (!reader.encryptedBody || !reader.encryptedBody->empty()) return false;
    reader.encryptedBody.reset();
    reader.compactBody = split->body;
    return true;
  }
  return false;
}

// Reads a whole manifest text into a fresh reader over `index`.
void readManifestText(std::string_view text, ManifestEventReader& reader, PreviousManifestIndex& index) {
  if (readCompactManifest(text, reader, index)) return;
  index = PreviousManifestIndex();
  reader = ManifestEventReader(index);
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

}  // namespace

void PreviousManifestLog::backend(std::string operation, std::string key, std::int64_t durationMs,
                                  RunLogBackendDetails details) {
  lines_.push_back(Line{false, std::move(operation), std::move(key), durationMs, std::move(details)});
}

void PreviousManifestLog::error(std::string message) { lines_.push_back(Line{true, std::move(message), {}, 0, {}}); }

bool PreviousManifestLog::failed() const {
  return std::any_of(lines_.begin(), lines_.end(), [](const Line& line) { return line.isError; });
}

void PreviousManifestLog::writeTo(RunLogger& log) const {
  for (const Line& line : lines_) {
    if (line.isError) {
      log.error(line.operationOrMessage);
    } else {
      log.backend(line.operationOrMessage, line.key, line.durationMs, line.details);
    }
  }
}

std::vector<std::string> PreviousManifestLog::withoutDurations() const {
  std::vector<std::string> out;
  for (const Line& line : lines_) {
    if (line.isError) {
      out.push_back("error: " + line.operationOrMessage);
      continue;
    }
    std::string text = line.operationOrMessage + " " + line.key;
    if (line.details.sizeBytes) text += " size=" + std::to_string(*line.details.sizeBytes);
    if (line.details.error) text += " error=" + *line.details.error;
    out.push_back(std::move(text));
  }
  return out;
}

std::string manifestsPrefixFor(const std::string& userId, const std::string& setId) {
  return "users/" + userId + "/sets/" + setId + "/manifests/";
}

PreviousManifest loadPreviousManifest(BackupBackend& backend, const std::string& manifestsPrefix,
                                      AesGcmEncryptor* encryptor, PreviousManifestLog& log,
                                      const ManifestStreamOptions& streamOptions) {
  PreviousManifest out;
  // A listing that failed is no empty set: the run cannot tell what it
  // holds, and ends failed (the only error that leaves this function).
  auto t0 = std::chrono::steady_clock::now();
  KeyListing listing = backend.listGuarded(manifestsPrefix);
  if (!listing.complete) {
    log.backend("list", manifestsPrefix, millisecondsSince(t0), {.error = listing.detail});
    throw StateError(unansweredText(backend.name(), "the listing of this set's backups", listing.detail));
  }
  log.backend("list", manifestsPrefix, millisecondsSince(t0));
  try {
    std::vector<std::string> keys = std::move(listing.keys);
    // Names that are not run numbers are no restore points.
    std::erase_if(keys, [](const std::string& k) { return !runNumberOfManifestKey(k); });
    if (keys.empty()) return out;
    out.key = newestManifestKey(keys, epochMillis(std::chrono::system_clock::now()));

    // A manifest in the backup's own form is read a piece at a time; one in
    // any other form, or on a destination that cannot tell its size, whole.
    if (const std::optional<std::int64_t> size = backend.objectSize(*out.key); size && *size > 0) {
      if (streamPreviousManifest(backend, *out.key, *size, encryptor, out, log, streamOptions) !=
          ManifestStreamOutcome::refused) {
        return out;
      }
    }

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

    ManifestEventReader outer(out.index);
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    readManifestText(text, outer, out.index);
    out.encrypted = outer.markerPresent || outer.versionPresent;
    out.keyNames = ManifestKeyNames{outer.markerPresent, outer.kdfSalt, outer.wrappedKey};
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
    ManifestEventReader inner(out.index);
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
