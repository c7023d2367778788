/*
 * Draws IVs from the kernel's random source and picks the encryptor for a key, native first and
 * portable when that gives none.
 */
#include "encryption/aes_gcm_encryptor.h"

#include <sys/random.h>

#include <cerrno>

#include "common/errors.h"
#include "encryption/aes_gcm_blob.h"
#include "encryption/aes_gcm_portable.h"

namespace corvane {

Bytes AesGcmEncryptor::generateIv() {
  Bytes iv(kIvSize);
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so each pass asks for the remainder; a call
  // interrupted by a signal is simply repeated.
  while (got < iv.size()) {
    // Flags 0: the kernel's CSPRNG, blocking only until it is first seeded.
    const ssize_t n = getrandom(iv.data() + got, iv.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StateError("AesGcmEncryptor: secure random source failed (errno " + std::to_string(errno) + ")");
    }
    got += static_cast<std::size_t>(n);
  }
  return iv;
}

std::unique_ptr<AesGcmEncryptor> createAesGcmEncryptor(ByteSpan key) {
  aes_gcm::requireKeySize(key);
  if (auto native = tryCreateNative(key)) return native;
  return std::make_unique<PortableAesGcmEncryptor>(key);
}

}  // namespace corvane
