/*
 * Checks the cost limits, runs libargon2's raw Argon2id over the pass phrase and stored salt, and
 * returns hashLength bytes as SecretBytes.
 */
#include "services/keys/argon2_kdf.h"

#include <argon2.h>

#include "common/errors.h"

namespace corvane {

SecretBytes deriveKey(const std::string& passphrase, const KdfParams& params) {
  checkKdfParamsWithinLimits(params);
  Bytes out(static_cast<std::size_t>(params.hashLength));
  int rc = argon2id_hash_raw(static_cast<std::uint32_t>(params.iterations), static_cast<std::uint32_t>(params.memoryKib),
                             static_cast<std::uint32_t>(params.parallelism), passphrase.data(), passphrase.size(),
                             params.salt.data(), params.salt.size(), out.data(), out.size());
  // Moved before rc is tested, so SecretBytes owns the buffer when the error is thrown too.
  SecretBytes key(std::move(out));
  if (rc != ARGON2_OK) {
    throw InvalidArgumentError(std::string("Argon2id failed: ") + argon2_error_message(rc));
  }
  return key;
}

}  // namespace corvane
