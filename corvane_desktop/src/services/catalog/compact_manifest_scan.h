#pragma once
// A fast reader for the two texts the file backup writes: the compact file
// manifest (its entries {"path","relative_path","hash","size","modified_at",
// "storage_key"} in that order, then "mode" in entries written since it was
// added, no spaces, "files" its last key) and the
// envelope of a body-encrypted one ("encrypted_body" its last key, plain
// base64). A manifest of 300,000 files is about 100 MB of text; the JSON
// library reads it a byte at a time and builds a map per entry, which is
// seconds per manifest. These readers cut the text at its known seams
// instead and read the entries on several threads.
//
// They only ever accept: any text not exactly in that form (spaces, other
// keys or key order in an entry, escapes they do not decode, bytes that are
// not UTF-8, a number that is not a plain integer) gives nothing, and the
// caller reads the text with the JSON library as before, so that every
// error and every odd manifest is handled exactly as it always was. Where
// they accept, the result is what the JSON library gives for the same text:
// the head (every key before the file list or the body, kept for the JSON
// library to read) is cut only at a structural seam, `,"files":[` or
// `,"encrypted_body":"`, which no JSON string can contain, and the caller
// must still find the head well-formed with that seam at its top level.
//
// Pure; any thread. Memory: views into the caller's text; a decoded string
// only for a field holding escapes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/time_format.h"

namespace corvane {

// The seams the backup writes between a text's parts: readers cut there.
namespace compact_manifest_seams {
inline constexpr std::string_view kFilesSeam = ",\"files\":[";
inline constexpr std::string_view kManifestTail = "]}";
inline constexpr std::string_view kBodySeam = ",\"encrypted_body\":\"";
inline constexpr std::string_view kEnvelopeTail = "\"}";
inline constexpr std::string_view kEntrySeam = "},{\"path\":";
}  // namespace compact_manifest_seams

// One entry of a compact file list. Views valid during the visit only.
struct CompactManifestEntry {
  std::string_view path;
  std::string_view relativePath;
  std::string_view hash;
  std::int64_t size = 0;
  std::string_view modifiedAt;
  std::string_view storageKey;
  std::optional<std::int64_t> mode;  // absent in entries written before it was added
};

struct CompactManifestText {
  std::string_view head;     // up to and including `"files":[`
  std::string_view entries;  // between the head and the closing `]}`
};

// The text cut at its first `,"files":[` and its closing `]}`; nothing when
// it has neither.
std::optional<CompactManifestText> splitCompactManifest(std::string_view text);

struct CompactEnvelopeText {
  std::string_view head;  // up to and including `"encrypted_body":"`
  std::string_view body;  // the base64 text (letters, digits, '+', '/', '=')
};

// The envelope cut at its last `,"encrypted_body":"` and its closing `"}`;
// nothing when the text does not end so or the body holds any other byte.
std::optional<CompactEnvelopeText> splitCompactEnvelope(std::string_view text);

// Reads the entries of `entries` (entry, then "," entry, ...; empty for
// none) in order, calling `visit` for each; false when the text is not in
// that form or `visit` returned false.
bool scanCompactEntries(std::string_view entries, const std::function<bool(const CompactManifestEntry&)>& visit);

// The entries cut into about `pieces` runs of whole entries, at the seams
// between them (`},{"path":`); each run reads on its own with
// scanCompactEntries. Fewer runs for a short text.
std::vector<std::string_view> cutCompactEntries(std::string_view entries, std::size_t pieces);

// Reads a local time "YYYY-MM-DDTHH:MM:SS" with an optional fraction as
// parseIsoString() does, but converts each minute to an instant once: the
// C library's local conversion takes a process-wide lock on every call, and
// a list of 300,000 entries read on eight threads would queue on it. A
// minute holding a zone change, a second above 59 and any other form go
// through parseIsoString() itself. One reader per thread.
//
// A whole day is taken at once where the zone keeps one offset from its
// first second to its last (checked at both ends with the C library's
// conversion to local fields, which leaves the local-to-instant conversion
// as it was): there every local time has one instant, the day's start plus
// its hours, minutes and seconds. Every other day goes minute by minute.
// A file list holds tens of thousands of distinct minutes, and each
// conversion of one re-reads the zone (its file's state and name) when TZ
// is not set.
//
// Only the minute met last is kept: in an hour a zone change makes twice,
// the C library's answer for a local time depends on the conversions made
// before it, so a minute is converted when the list comes to it, as
// parseIsoString() would convert it there.
class LocalTimeReader {
 public:
  bool read(std::string_view text, SystemTime& out);

 private:
  char day_[10] = {};  // "YYYY-MM-DD"
  bool haveDay_ = false;
  bool dayRegular_ = false;  // one offset all day long
  SystemTime dayStart_{};
  char minute_[16] = {};  // "YYYY-MM-DDTHH:MM"
  bool have_ = false;
  bool regular_ = false;  // its seconds 0 to 59 are 59 seconds apart
  SystemTime minuteStart_{};
};

// The bytes of a base64 text, decoded on up to `threads` threads (slices of
// at least `minSliceGroups` groups of four letters) when it holds only
// base64 letters and its padding at its end; exactly what base64Decode()
// gives or raises for it.
Bytes decodeCompactBody(std::string_view base64, std::size_t threads, std::size_t minSliceGroups = 1u << 20);
// The same decoding over the letters' own bytes: the decoded bytes are the
// first ones of `text` afterwards, and their count is returned. Nothing (and
// `text` untouched) when the text is not in the form decodeCompactBody()
// slices; the caller then decodes a copy, which gives base64Decode()'s
// result or error. Saves the decoded copy: a large set's manifest body is
// tens of megabytes.
std::optional<std::size_t> decodeCompactBodyInPlace(std::span<std::uint8_t> text, std::size_t threads,
                                                    std::size_t minSliceGroups = 1u << 20);

// Decodes whole groups of four base64 letters (no padding) into three bytes
// each, exactly as decodeCompactBody() decodes them; `out` may be the
// letters' own first byte (a group's bytes land at or before its letters).
// False (the bytes written then meaningless) when the text is not whole
// groups of letters, digits, '+' and '/'. For a body read a piece at a time.
bool decodeBase64Letters(std::string_view letters, std::uint8_t* out);

// Where the last seam between two entries (`},{"path":`) begins in a text
// of entries, npos for none: the text up to and including its '}' is whole
// entries, and the next entry begins one byte later at its '{'.
std::size_t lastCompactEntrySeam(std::string_view entries);

// Reads the entries on up to `threads` threads, runs of at least
// `minRunBytes` each (a thread costs more than a short list), into records
// made by `convert` (which returns nothing to refuse an entry), in the
// text's order; nothing when any run is refused. `convert` runs on several
// threads at once.
template <typename Record>
std::optional<std::vector<Record>> readCompactEntries(
    std::string_view entries, std::size_t threads,
    const std::function<std::optional<Record>(const CompactManifestEntry&)>& convert,
    std::size_t minRunBytes = 4u << 20) {
  const std::size_t wanted =
      std::max<std::size_t>(1, std::min(threads, entries.size() / std::max<std::size_t>(1, minRunBytes)));
  const std::vector<std::string_view> runs = cutCompactEntries(entries, wanted);
  std::vector<std::vector<Record>> read(runs.size());
  std::vector<char> ok(runs.size(), 0);
  auto readRun = [&](std::size_t i) {
    // Room for as many records as the run could hold, every entry being at
    // least this long (its keys and punctuation alone): a run's list is not
    // copied and faulted in again at every doubling, and the room its
    // entries do not take is never touched.
    constexpr std::size_t kFewestEntryBytes = 84;
    read[i].reserve(runs[i].size() / kFewestEntryBytes + 1);
    ok[i] = scanCompactEntries(runs[i], [&](const CompactManifestEntry& entry) {
      std::optional<Record> record = convert(entry);
      if (!record) return false;
      read[i].push_back(std::move(*record));
      return true;
    });
  };
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < runs.size(); ++i) pool.emplace_back(readRun, i);
  if (!runs.empty()) readRun(0);
  for (auto& t : pool) t.join();
  for (char good : ok) {
    if (!good) return std::nullopt;
  }
  if (read.size() == 1) return std::move(read[0]);
  std::size_t total = 0;
  for (const auto& r : read) total += r.size();
  std::vector<Record> out;
  out.reserve(total);
  for (auto& r : read) {
    for (auto& record : r) out.push_back(std::move(record));
    std::vector<Record>().swap(r);
  }
  return out;
}

}  // namespace corvane
