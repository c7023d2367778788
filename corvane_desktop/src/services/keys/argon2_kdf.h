#pragma once
// Derives the key-encryption key from a pass phrase with Argon2id (RFC 9106,
// version 0x13) through libargon2. The password is the pass phrase's UTF-8
// bytes exactly as typed (no trimming, no normalisation); there is no secret
// value and no associated data.
//
// Blocking and deliberately slow: with the setup values it takes 64 MiB and
// three passes (a few hundred milliseconds). Any thread; callers that must
// stay responsive run it on a worker thread.

#include <string>

#include "services/keys/kdf_params.h"
#include "services/keys/secret_bytes.h"

namespace corvane {

// `hashLength` bytes. Parameters outside the limits of
// checkKdfParamsWithinLimits raise EncryptionKeyError(corruptKdfParams)
// before anything is allocated; a failure inside libargon2 raises
// InvalidArgumentError "Argon2id failed: <reason>".
SecretBytes deriveKey(const std::string& passphrase, const KdfParams& params);

}  // namespace corvane
