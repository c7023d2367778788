#pragma once
// Reads the newest manifest a piece at a time when it is in the file
// backup's own compact form (compact_manifest_scan.h), plain or as the
// body-encrypted envelope: ranged reads of a few MiB, the envelope's base64
// decoded and its body decrypted as they arrive, and the entries read on
// several threads into the index. Neither the stored bytes nor the decrypted
// text is ever held whole (at 300,000 files they are 125 MB and 94 MB).
//
// The files read from an encrypted body are kept aside until the body's tag
// has verified; a tag that fails raises the error the whole read raises
// ("AES-GCM authentication failed"), and nothing read counts.
//
// It accepts only what the whole read accepts through its fast reader, with
// the same index and flags: any other text (another form or order of keys,
// spaces, escapes in the body, odd padding, a refused entry, no data key,
// an unknown body encryption, a body too short for its IV and tag) gives
// `refused` before anything is logged, and the caller reads the object whole,
// which gives exactly the outcome it always gave (its own log lines and errors).
//
// Blocking. The caller's thread reads, decodes and decrypts; up to
// `threads` threads read entries. Memory: the index, and about
// `threads` + 3 pieces of text on their way.

#include <cstdint>
#include <string>

#include "encryption/aes_gcm_encryptor.h"
#include "services/backup/previous_manifest.h"
#include "services/storage/backup_backend.h"

namespace corvane {

enum class ManifestStreamOutcome {
  read,     // `out` holds the manifest's index and flags
  absent,   // the object was gone at the first read (logged as a "get" that returned null)
  refused,  // not in the form read here; nothing logged, `out` untouched
};

// Reads the manifest `key` of `size` bytes into `out` (its key already set).
// Logs the "get" line a whole read logs, once the last piece is read. Raises
// a failed read (after logging the "get" line with its error), an object
// that ends before `size`, and a body whose tag fails (with `out.encrypted`
// set, as the whole read leaves it).
ManifestStreamOutcome streamPreviousManifest(BackupBackend& backend, const std::string& key, std::int64_t size,
                                             AesGcmEncryptor* encryptor, PreviousManifest& out,
                                             PreviousManifestLog& log, const ManifestStreamOptions& options);

}  // namespace corvane
