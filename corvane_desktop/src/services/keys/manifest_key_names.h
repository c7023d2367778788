#pragma once
// Which data key an encrypted manifest names, and what it means when the
// keys this machine holds do not open it. One judgement for every reader of
// stored manifests (the restore listing, a backup reading the point it
// chains on, retention choosing what to delete):
//  - a manifest naming a wrapped key this machine holds (the active one or,
//    during a rotation, the previous one) that does not open was altered:
//    damaged, not locked;
//  - one made under this machine's key set-up (the same key-derivation
//    salt) naming a wrapped key the machine no longer holds is under an
//    earlier key: a rotation finished without it, and no import helps;
//  - any other is under another set-up's key (another machine's), whose
//    import is offered, or the key is locked.
// Pure functions on the caller's thread, except heldKeyNamesOf, which reads
// the key service's state without changing it.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

class EncryptionKeyService;
using Json = nlohmann::ordered_json;

// The key fields stored in the clear beside an encrypted manifest's body,
// as base64 texts (empty when absent or not a text).
struct ManifestKeyNames {
  bool bodyEncrypted = false;  // "manifest_body_encryption" is there and not null
  std::string salt;            // "kdf_params"."salt"
  std::string wrappedKey;      // "master_key_envelope"."wrapped_b64"
};

ManifestKeyNames manifestKeyNamesOf(const Json& manifest);
// From a manifest's stored text, or only its first bytes: the fields are
// read as far as the text goes (the file backup writes them before the body).
ManifestKeyNames manifestKeyNamesOf(std::string_view storedText);

// The keys this machine holds, as manifests name them (base64 texts).
struct HeldKeyNames {
  std::vector<std::string> wrappedKeys;  // the active and, during a rotation, the previous wrapped key
  std::string salt;                      // of this machine's set-up; empty while locked or not set up
};

HeldKeyNames heldKeyNamesOf(const EncryptionKeyService& keys);

enum class UnopenedManifest {
  damaged,     // names a key this machine holds
  earlierKey,  // this machine's set-up, a key it no longer holds
  otherKey,    // another set-up's key, or the key is locked
};

// Why an encrypted manifest that the held keys did not open does not open.
UnopenedManifest unopenedManifestCause(const ManifestKeyNames& names, const HeldKeyNames& held);

// Whether a manifest not tried is one the held keys cannot open because it
// names an earlier key of this machine's set-up (a body-encrypted manifest
// naming its wrapped key).
bool underEarlierKey(const ManifestKeyNames& names, const HeldKeyNames& held);

// "The earlier restore points of "<set>" on <destination> are encrypted
// under an earlier key that this machine no longer has: ..." — what a
// backup that met them says.
std::string earlierKeyPointsWarning(const std::string& setName, const std::string& destination);

}  // namespace corvane
