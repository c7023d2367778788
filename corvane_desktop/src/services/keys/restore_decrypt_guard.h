#pragma once
// Decides, once per restore point, how its data will be decrypted: not at
// all, with a key this machine holds, not yet (the backup was made under
// another machine's key, which must first be imported), or never (a broken
// manifest, or a locked legacy setup). Every restore path asks for a plan
// before it reads anything from the destination, and refuses with
// `error` unchanged when one is set.
//
// Runs on the caller's thread; reads the key service's state without
// changing it. Costs one classification and, when the manifest's wrapped key
// differs from the one held, one trial decryption of the manifest body.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "encryption/aes_gcm_encryptor.h"
#include "services/keys/kdf_params.h"

namespace corvane {

class EncryptionKeyService;
using Json = nlohmann::ordered_json;

inline constexpr const char* kCrossMachineImportMessage =
    "This backup was encrypted on another machine. Enter the source-machine passphrase in Settings → Security → "
    "\"Import Encryption from Manifest\" to set up restore.";
inline constexpr const char* kUnlockBeforeRestoreMessage =
    "This backup is encrypted. Unlock encryption in Settings → Security before restoring.";

struct RestoreDecryptPlan {
  bool isPlaintext = false;
  std::shared_ptr<AesGcmEncryptor> encryptor;
  bool needsCrossMachineImport = false;
  std::optional<KdfParams> kdfParams;     // with needsCrossMachineImport only
  std::optional<Bytes> wrappedMasterKey;  // with needsCrossMachineImport only
  std::optional<std::string> error;       // act on a plan only when absent
  // While a data-key rotation is open, the other of its two keys: a point's
  // chunks may lie in packs already moved to the new key while its manifest
  // is still under the previous one (or the reverse, during an abort), so a
  // body that does not open with `encryptor` is tried with this one.
  std::shared_ptr<AesGcmEncryptor> fallback;

  static RestoreDecryptPlan plaintext();
  static RestoreDecryptPlan encrypted(std::shared_ptr<AesGcmEncryptor> encryptor);
  static RestoreDecryptPlan crossMachineImport(KdfParams kdfParams, Bytes wrappedMasterKey);
  static RestoreDecryptPlan fail(std::string message);
};

// Never raises. With the key unlocked, a version 2 manifest gets:
//  - the active encryptor when its wrapped key is the one held, or when its
//    body opens with the active key (same data key, wrapped again after a
//    pass-phrase change);
//  - an encryptor over the previous key when a rotation is open and the
//    manifest still carries the previous wrapped key (or its body opens with
//    the previous key);
//  - the import offer when its body opens with neither: it was made under
//    another machine's data key, and decrypting would only fail later.
// A manifest without body encryption cannot be tested without reading a
// chunk and gets the active encryptor.
RestoreDecryptPlan planDecryptFromManifest(const Json& manifest, const EncryptionKeyService& keys);
// The same against the process's key service.
RestoreDecryptPlan planDecryptFromManifest(const Json& manifest);

// For reading what may lie under either key of an open rotation without one
// manifest to decide by (a chain of points, the packs of a set): the active
// encryptor with the previous key as its fallback while a rotation is open.
// Locked: no encryptor (and no fallback). Never raises.
RestoreDecryptPlan planDecryptWithActiveKey(const EncryptionKeyService& keys);

// The plaintext body of an encrypted manifest under the plan's key, else
// under its fallback; a manifest without body encryption as it is. Raises
// what opening under the plan's key raised when neither opens it.
Json openManifestBody(const Json& manifest, const RestoreDecryptPlan& plan);
// The same with the two keys given apart (`fallback` may be null).
Json openManifestBody(const Json& manifest, AesGcmEncryptor* encryptor, AesGcmEncryptor* fallback);

}  // namespace corvane
