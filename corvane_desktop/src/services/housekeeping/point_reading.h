#pragma once
// Reading one restore point whole, as retention must before it counts the
// point among those it keeps: a point is only as good as its manifest, and a
// manifest cut short by a disk fault, altered, or under a key this machine
// cannot open restores nothing. Its bytes are read, parsed to the end
// (every entry of a file list), and, when its body is encrypted, decrypted
// with its tag checked.
//
// The file manifest's compact form is read without building its document
// (compact_manifest_scan.h), on several threads; any other form goes through
// the JSON library. What the reader keeps is the manifest without the
// entries of a file list (its head): a file manifest's "files" is left an
// empty list, every other type keeps its whole document.
//
// Blocking; any thread; one read of the object. Memory: the object's bytes,
// its decrypted body and (for the other types) its document.

#include <optional>
#include <string>
#include <string_view>

#include "encryption/aes_gcm_encryptor.h"
#include "models/json_reading.h"
#include "services/storage/backup_backend.h"

namespace corvane {

struct PointReading {
  enum class Outcome {
    readable,    // read to its end (and opened): `manifest` holds it
    unreadable,  // damaged, malformed, or encrypted under a key not given
    failed,      // the destination did not answer the read: nothing is known
    gone,        // no object under the key (any more)
  };
  Outcome outcome = Outcome::unreadable;
  std::string why;  // what made it anything but readable
  Json manifest;    // readable: the manifest, its body opened; see above
  // Readable and body-encrypted: the check value (manifestKeyCheck) of the
  // key that opened it; empty for a plain manifest.
  std::string keyCheck;

  bool readable() const { return outcome == Outcome::readable; }
};

// A manifest that is another point's than the one `key` names
// (point_identity.h) is unreadable: the read was answered for another request.
// `encryptor`: the data key a body-encrypted manifest is opened with; null
// leaves every such manifest unreadable. `previous`: while a key rotation is
// open, the key of the points it has not moved yet, tried second.
PointReading readPointWhole(BackupBackend& backend, const std::string& key, AesGcmEncryptor* encryptor,
                            AesGcmEncryptor* previous = nullptr);
// The same over a read already made of `key` (empty: the point is not
// checked against a key).
PointReading readPointWhole(const ObjectRead& read, AesGcmEncryptor* encryptor, AesGcmEncryptor* previous = nullptr,
                            std::string_view key = {});

// What retention judges a readable point by, and all of it: its "type", the
// record of its run ("run_complete", "failed_item_count";
// run_completeness.h) and, of a SQL Server point, its "databases" without
// their chunk lists (what a chain of points needs). Small enough to be kept
// on this machine as the proof of a whole read (manifest_refs_cache.h),
// and read back by pointFromProof(); a point judged from it is judged as
// from its manifest.
std::string pointProof(const Json& manifest);
// The proof's document; nothing when the text is not one pointProof() gave.
std::optional<Json> pointFromProof(const std::string& proof);

}  // namespace corvane
