#pragma once
// Parsing a manifest for the restore-point listing. A file restore point's
// "files" list is its bulk: tens of thousands of entries, each about a
// kilobyte as a JSON object. parseManifestSettingFilesAside() reads each
// entry of the top-level "files" list into a ManifestFile as the parser
// meets it and drops it from the JSON, so the whole list never exists as
// JSON objects, only as compact entries (about 200 bytes each).
//
// Only lists of maps are set aside: a "files" that is not a list, and any
// element of it that is not a map, stay in the JSON, where the listing's
// checks see them. Restore points of the types that keep "files" in their
// manifest ("hyperv", "sql", "sysstate", "bmr"; see manifest_info.h) are
// parsed again whole when their "files" was set aside before their "type"
// was met.
//
// openManifestBodySettingFilesAside() does the same for the body of a
// body-encrypted manifest, which it decrypts itself, in place; any manifest
// it cannot
// open that way (a marker other than "v1", a body that is not base64, does
// not decrypt, is not a JSON object) goes through the key library's own
// unwrapEncryptedBody(), so failures raise exactly what it raises.
//
// Pure; any thread. Memory: the manifest's text (for a body, the envelope's
// text and the decrypted body), its JSON without the file list, and the
// compact entries. Raises what Json::parse raises.

#include <vector>

#include "common/bytes.h"
#include "encryption/aes_gcm_encryptor.h"
#include "services/catalog/manifest_info.h"

namespace corvane {

struct ManifestWithFiles {
  Json manifest;  // "files" left as an empty list when its entries were set aside
  std::vector<ManifestFile> files;
  bool filesSetAside = false;  // `files` holds the entries of "files"
  // The entries were left unread (FileEntries::skip on a compact list):
  // `files` is empty although the list may hold entries.
  bool filesSkipped = false;
};

// Whether the entries of a compact file list are read. A listing of restore
// points needs only each manifest's head; the entries of the one restored
// are read when it is chosen. Only the compact form is ever skipped: a list
// in any other form goes through the JSON library and is read as before.
enum class FileEntries { read, skip };

ManifestWithFiles parseManifestSettingFilesAside(ByteSpan text, FileEntries entries = FileEntries::read);

// The resolved body of a body-encrypted manifest (the envelope's
// "encryption_version", "kdf_params" and "master_key_envelope" copied into
// it), its file list set aside as above; `envelope` itself when it is not
// body-encrypted. Raises StateError as unwrapEncryptedBody() does.
ManifestWithFiles openManifestBodySettingFilesAside(Json envelope, const AesGcmEncryptor& encryptor,
                                                    FileEntries entries = FileEntries::read);

}  // namespace corvane
