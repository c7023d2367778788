#pragma once
// The names under which this device stores AI-asset chunks in the account's
// vault.
//
// Each device encrypts its vault chunks under its own device key, so a chunk
// another device of the account stored under the same plaintext hash can
// never be opened here. Deduplication may therefore reuse only chunks stored
// under this device's key. The vault knows chunks by the ids the device sends,
// so the id itself says which key stored the chunk:
//
//   <content id>.<key tag>
//
// where the content id is the lowercase hex SHA-256 of the chunk's plaintext
// (what a restore checks the decrypted bytes against) and the key tag is the
// first 8 bytes, in lowercase hex, of HMAC-SHA256(device key, "corvane vault
// chunk key tag v1"). The tag names a key without revealing anything about
// it. The backend's requests keep their shape: only the texts in their chunk
// lists carry the tag. Ids without a tag (a bare content id, as snapshots
// stored before tags, and files other producers put into the vault, name
// their chunks) are still read: they are opened with this device's key and
// fail with the "could not be decrypted" message when that key is not theirs.
//
// Pure functions; any thread. A tag costs one HMAC.

#include <optional>
#include <string>

#include "common/bytes.h"

namespace corvane {

// 16 lowercase hex digits. Raises InvalidArgumentError for a key that is not 32 bytes.
std::string vaultKeyTag(ByteSpan deviceKey);

// "<contentId>.<keyTag>".
std::string vaultChunkId(const std::string& contentId, const std::string& keyTag);

struct VaultChunkName {
  std::string contentId;              // what the plaintext must hash to
  std::optional<std::string> keyTag;  // absent for an id without a tag
};

// Splits an id of the form above; any other text is a content id without a tag.
VaultChunkName parseVaultChunkId(const std::string& id);

// "Chunk <id> could not be decrypted with this device's key or the earlier
// device keys this machine kept (it was stored by another device, or is
// damaged)".
std::string undecryptableChunkMessage(const std::string& id);

}  // namespace corvane
