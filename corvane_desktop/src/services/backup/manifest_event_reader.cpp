/*
 * Converts manifest text for the previous-run index: hex into digests, compact entries into
 * PreviousFile records, and a cut-off head into events for the reader.
 */
#include "services/backup/manifest_event_reader.h"

namespace corvane {

std::optional<Sha256Digest> manifestDigestOf(std::string_view hex) {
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
      // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167.
      v = v * 16 + d;
    }
    out[i] = static_cast<std::uint8_t>(v);
  }
  return out;
}

bool previousFileOf(const CompactManifestEntry& entry, LocalTimeReader& times, PreviousFile& file) {
  if (!times.read(entry.modifiedAt, file.modifiedAt)) return false;
  // A malformed hash does not refuse the entry; it only leaves the hash empty, as in addEntry().
  file.hash = manifestDigestOf(entry.hash);
  file.size = entry.size;
  return true;
}

bool readManifestHead(std::string_view head, std::string_view closing, ManifestEventReader& reader) {
  std::string text;
  text.reserve(head.size() + closing.size());
  text.append(head);
  text.append(closing);
  // The reader keeps its first error, so one that failed before gives false here too.
  return Json::sax_parse(text.begin(), text.end(), &reader) && !reader.error();
}

}  // namespace corvane
