#pragma once
// The record of an open data-key rotation, kept beside the key files as
// "dek-rotation.json" from the moment a rotation begins until it is
// completed or aborted:
//
//   {"previous_wrapped_b64": <the previous data key wrapped under the pass
//    phrase's key, base64>, "new_wrapped_b64": <the new one, likewise>,
//    "rotated_at": <UTC ISO-8601 start, or null>,
//    "rewrapped": {"previous_wrapped_b64": ..., "new_wrapped_b64": ...}}
//
// "rewrapped" is there only while a pass phrase change is under way: the
// same two keys wrapped under the new pass phrase's key, written before the
// verifier names the new pass phrase and folded into the main pair after.
// So whichever pass phrase the verifier accepts after a crash opens one of
// the two pairs, and the previous key is never lost to a pass phrase change.
// Older readers ignore the field.
//
// While a rotation is open some stored objects are still under the previous
// key, and the key files only hold the new one: this record is where the
// previous key survives a restart (wrapped, as every manifest carries it).
// It is written before the verifier names the new key, so a crash at any
// point leaves either no record and the old verifier, or the record (whose
// previous key is the verifier's, then the record is stale) or the record
// and the new verifier.
//
// Plain functions; blocking file reads and atomic writes (0600).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace corvane {

struct RotationRecord {
  Bytes previousWrapped;
  Bytes newWrapped;
  std::optional<std::string> startedAt;
  struct Pair {
    Bytes previousWrapped;
    Bytes newWrapped;
  };
  std::optional<Pair> rewrapped;

  // The pair whose new key is wrapped as `activeWrapped` (the form the key
  // files hold now): the main one or the rewrapped one; none when neither.
  std::optional<Pair> pairFor(const Bytes& activeWrapped) const;
  // Both pairs, the main one first.
  std::vector<Pair> pairs() const;
};

// "<key-file folder>/dek-rotation.json".
std::filesystem::path rotationRecordPath(const std::filesystem::path& verifierPath);

// None when there is no file. A file that does not parse raises FormatError:
// it is not taken for "no rotation".
std::optional<RotationRecord> readRotationRecord(const std::filesystem::path& path);
void writeRotationRecord(const std::filesystem::path& path, const RotationRecord& record);
// Nothing when absent; a failure raises.
void removeRotationRecord(const std::filesystem::path& path);

}  // namespace corvane
