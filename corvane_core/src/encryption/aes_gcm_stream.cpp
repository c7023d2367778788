/*
 * Encrypts and decrypts AES-256-GCM blobs piece by piece through an OpenSSL cipher context.
 * newContext() checks and loads key and IV, update() passes each piece through inSlices(), and
 * finish() yields or checks the tag and closes the stream. A caller writes a blob as iv(), the
 * update() output in order, then the tag. Only the encryptor can go on to another blob, through
 * restart().
 */
#include "encryption/aes_gcm_stream.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <new>

#include "common/errors.h"
#include "encryption/aes_gcm_encryptor.h"

namespace corvane {
namespace {

EVP_CIPHER_CTX* newContext(ByteSpan key, ByteSpan iv, bool encrypt) {
  if (key.size() != AesGcmEncryptor::kKeySize) throw InvalidArgumentError("Key must be 32 bytes (256 bits)");
  if (iv.size() != AesGcmEncryptor::kIvSize) throw InvalidArgumentError("IV must be 12 bytes");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  // The default GCM IV length is 12 bytes, the blob's.
  int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data())
                   : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
  if (ok != 1) {
    // No object owns the context yet, so no destructor would free it.
    EVP_CIPHER_CTX_free(ctx);
    throw StateError("AES-GCM initialisation failed");
  }
  return ctx;
}

// OpenSSL takes int lengths: feed larger pieces in slices.
template <typename Fn>
void inSlices(ByteSpan in, std::uint8_t* out, Fn&& fn) {
  // 2^30 fits in an int. A piece of 2.5 GiB goes in as 1, 1 and 0.5 GiB; an empty piece makes no
  // call.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  for (std::size_t at = 0; at < in.size(); at += kSlice) {
    std::size_t n = std::min(kSlice, in.size() - at);
    int written = 0;
    if (fn(out + at, &written, in.data() + at, static_cast<int>(n)) != 1 || static_cast<std::size_t>(written) != n) {
      throw StateError("AES-GCM update failed");
    }
  }
}

}  // namespace

// ctx_ is declared before iv_ and so initialised first; it starts null and is made in the body,
// once the IV exists.
AesGcmStreamEncryptor::AesGcmStreamEncryptor(ByteSpan key)
    : ctx_(nullptr), iv_(AesGcmEncryptor::generateIv()) {
  ctx_ = newContext(key, iv_, true);
}

AesGcmStreamEncryptor::~AesGcmStreamEncryptor() { EVP_CIPHER_CTX_free(ctx_); }

void AesGcmStreamEncryptor::update(ByteSpan in, std::uint8_t* out) {
  if (finished_) throw StateError("AES-GCM stream already finished");
  // Subtracting from the limit avoids an overflowing sum; total_ never exceeds the limit, so the
  // difference cannot wrap.
  if (in.size() > AesGcmEncryptor::kMaxPlaintextSize - total_) {
    throw InvalidArgumentError("Plaintext too large for one AES-GCM blob");
  }
  total_ += in.size();
  inSlices(in, out, [&](std::uint8_t* o, int* w, const std::uint8_t* i, int n) {
    return EVP_EncryptUpdate(ctx_, o, w, i, n);
  });
}

Bytes AesGcmStreamEncryptor::finish() {
  if (finished_) throw StateError("AES-GCM stream already finished");
  // Set before the OpenSSL calls, so a failed finish closes the stream too, until a restart()
  // succeeds.
  finished_ = true;
  std::uint8_t rest[16];
  int written = 0;
  Bytes tag(AesGcmEncryptor::kTagSize);
  // GCM holds back no partial block, so the final call must write nothing. The tag can be read
  // only after it.
  if (EVP_EncryptFinal_ex(ctx_, rest, &written) != 1 || written != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
    throw StateError("AES-GCM finish failed");
  }
  return tag;
}

void AesGcmStreamEncryptor::restart() {
  Bytes iv = AesGcmEncryptor::generateIv();
  // No cipher and no key: the context keeps both and takes the new IV.
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data()) != 1) {
    throw StateError("AES-GCM initialisation failed");
  }
  // Replaced only once the context has accepted the new IV, so iv() matches the context's.
  iv_ = std::move(iv);
  total_ = 0;
  finished_ = false;
}

AesGcmStreamDecryptor::AesGcmStreamDecryptor(ByteSpan key, ByteSpan iv) : ctx_(newContext(key, iv, false)) {}

AesGcmStreamDecryptor::~AesGcmStreamDecryptor() { EVP_CIPHER_CTX_free(ctx_); }

void AesGcmStreamDecryptor::update(ByteSpan in, std::uint8_t* out) {
  if (finished_) throw StateError("AES-GCM stream already finished");
  inSlices(in, out, [&](std::uint8_t* o, int* w, const std::uint8_t* i, int n) {
    return EVP_DecryptUpdate(ctx_, o, w, i, n);
  });
}

void AesGcmStreamDecryptor::finish(ByteSpan tag) {
  if (finished_) throw StateError("AES-GCM stream already finished");
  finished_ = true;
  if (tag.size() != AesGcmEncryptor::kTagSize) throw StateError("AES-GCM authentication failed");
  Bytes copy(tag.begin(), tag.end());
  std::uint8_t rest[16];
  int written = 0;
  // The expected tag must be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(copy.size()), copy.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx_, rest, &written) != 1) {
    throw StateError("AES-GCM authentication failed");
  }
}

}  // namespace corvane
