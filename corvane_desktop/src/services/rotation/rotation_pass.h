#pragma once
// Internal to the rotation service: the keys of one rotation and one
// direction of travel between them (forward when rotating, backward when an
// abort moves the data back). Used on the rotating thread only.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "encryption/aes_gcm_encryptor.h"
#include "services/keys/kdf_params.h"
#include "services/keys/secret_bytes.h"
#include "services/rotation/dek_rotation_types.h"
#include "services/rotation/pack_rekey.h"

namespace corvane {

// Each encryptor is this thread's own.
struct RotationKeys {
  std::unique_ptr<AesGcmEncryptor> newKey;
  std::unique_ptr<AesGcmEncryptor> oldKey;
  Bytes newEnvelope;
  Bytes previousEnvelope;
  std::optional<std::string> startedAt;
  KdfParams params;
  // The pass phrase's key, when the previous key came from the state file.
  std::optional<SecretBytes> kek;
};

// To `target` from `other`, rewriting manifests under `envelope`, with
// `previous` beside it while a rotation is open.
struct RotationPass {
  RotationPass(AesGcmEncryptor& target, AesGcmEncryptor& other, const KdfParams& params, const Bytes& envelope,
               const Bytes* previous, const std::optional<std::string>& startedAt)
      : target(target), other(other), params(params), envelope(envelope), previous(previous), startedAt(startedAt),
        packs(target, other) {}

  AesGcmEncryptor& target;
  AesGcmEncryptor& other;
  const KdfParams& params;
  const Bytes& envelope;
  const Bytes* previous;
  const std::optional<std::string>& startedAt;
  PackRekeyer packs;
  // By the destination's identity: each listing of the manifests builds its
  // own backend objects for the same destinations.
  std::set<std::pair<std::string, std::string>> packsDone;

  // The packs of the entry's set on its destination, once per pass.
  void rekeyPacksOf(const RotationManifestEntry& entry) {
    const std::string prefix = PackRekeyer::packsPrefixForManifest(entry.manifestStorageKey);
    if (prefix.empty() || !packsDone.insert({entry.backend->identity(), prefix}).second) return;
    try {
      packs.rekeyPacks(*entry.backend, prefix);
    } catch (...) {
      // Walked again by the next entry of the set (or the next pass).
      packsDone.erase({entry.backend->identity(), prefix});
      throw;
    }
  }

  std::optional<Bytes> envelopeOrNone() const { return envelope.empty() ? std::nullopt : std::optional<Bytes>(envelope); }
};

}  // namespace corvane
