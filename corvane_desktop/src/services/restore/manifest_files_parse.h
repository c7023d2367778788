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

#include <optional>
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

// The head of a stored manifest read from the first bytes of a longer text
// (`prefix`), for a listing that needs
// only the heads: the keys before the file list of a compact plaintext
// manifest, or of the body of a compact body-encrypted envelope, whose first
// bytes are decrypted with `key` WITHOUT checking the body's tag (its
// "encryption_version", "kdf_params" and "master_key_envelope" copied in, as
// when the whole body is opened). Such a head is unconfirmed: it may only
// pick a restore point, which is read and checked whole before anything is
// restored from it (RealRestoreRunner::readFileList). The result has its
// file list skipped. Nothing when the prefix does not hold a whole head in
// one of these forms, or the key gives no sensible head (a wrong key):
// the caller then reads the whole text as usual.
std::optional<ManifestWithFiles> readManifestHead(ByteSpan prefix, const Bytes* key);

// A whole stored manifest as the file backup writes it (compact plaintext,
// or a compact body-encrypted envelope opened with `key` and its tag
// checked), with its file list read, holding little more than the body at a
// time: `stored` is released as soon as the body is decoded from it.
// Nothing when the text is in any other form or does not open; `stored` is
// then either untouched or empty (released once its body was decoded over
// it), never altered: the caller reads the manifest again when it is empty,
// to try another key or the usual way.
std::optional<ManifestWithFiles> openCompactManifest(Bytes&& stored, const Bytes* key);

// The resolved body of a body-encrypted manifest (the envelope's
// "encryption_version", "kdf_params" and "master_key_envelope" copied into
// it), its file list set aside as above; `envelope` itself when it is not
// body-encrypted. Raises StateError as unwrapEncryptedBody() does.
ManifestWithFiles openManifestBodySettingFilesAside(Json envelope, const AesGcmEncryptor& encryptor,
                                                    FileEntries entries = FileEntries::read);

}  // namespace corvane
