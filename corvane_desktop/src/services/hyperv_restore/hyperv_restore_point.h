#pragma once
// Reads one stored "hyperv" manifest back as a restore point (ManifestInfo),
// for callers that hold a manifest key rather than a listing: the self-test
// and the tests. An encrypted manifest is opened with the encryptor given.
//
// Blocking; one fetch.

#include <cstddef>
#include <optional>
#include <string>

#include "models/backup_set.h"
#include "services/catalog/manifest_info.h"
#include "services/storage/backup_backend.h"

namespace corvane {

class AesGcmEncryptor;

// Raises StateError "manifest <key> not found in backend", FormatError for
// bytes that are not a JSON object or a missing or unreadable started_at or
// completed_at, and what opening an encrypted body raises (a StateError
// without an encryptor). Missing set id, name and destination id are those
// of `set`.
ManifestInfo loadHypervRestorePoint(BackupBackend& backend, const std::string& key, const BackupSet& set,
                                    AesGcmEncryptor* encryptor,
                                    std::optional<std::size_t> destinationIndex = std::nullopt);

}  // namespace corvane
