// A stand-in for the AES-GCM part of Windows' bcrypt.dll, so that the native
// binding of the encryption folder runs, and is tested, on Linux. It exports
// the seven CNG functions the binding calls, with the same arguments, the same
// NTSTATUS results and the same chained-call protocol, and does the
// cryptography with OpenSSL's EVP AES-GCM.
//
// Supported: the "AES" provider with the "ChainingModeGCM" chaining mode, keys
// of 16, 24 or 32 bytes made by the library itself (no caller-supplied key
// object), 12-byte nonces, tags of 12 to 16 bytes, additional data given on
// the first call of a message. Anything else is refused with an NTSTATUS.
//
// Threads: an algorithm handle may be shared once its chaining mode is set; a
// key handle is used by one thread at a time (as in CNG, a chained message
// keeps its state in the key).

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "encryption/native/bcrypt_abi.h"

#define CORVANE_LAYER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace corvane::bcrypt;

constexpr std::uint32_t kAlgorithmMagic = 0x41455341;  // "AESA"
constexpr std::uint32_t kKeyMagic = 0x4145534b;        // "AESK"
constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kNonceSize = 12;
// EVP takes int lengths: a call's input is fed to it in slices no longer than
// this (a multiple of the block size well under INT_MAX).
constexpr std::size_t kDefaultUpdateSlice = std::size_t{1} << 30;
std::atomic<std::size_t> gUpdateSlice{kDefaultUpdateSlice};

enum class Mode { kCbc, kGcm };

struct Algorithm {
  std::uint32_t magic = kAlgorithmMagic;
  std::atomic<Mode> mode{Mode::kCbc};  // CNG's default chaining mode
};

struct Key {
  std::uint32_t magic = kKeyMagic;
  Mode mode = Mode::kCbc;
  const EVP_CIPHER* cipher = nullptr;
  std::uint8_t secret[32] = {};
  // The open chained message, if any.
  EVP_CIPHER_CTX* chain = nullptr;
  const BCryptAuthInfo* chainInfo = nullptr;
  bool chainEncrypts = false;
};

Algorithm* asAlgorithm(Handle h) {
  auto* a = static_cast<Algorithm*>(h);
  return a != nullptr && a->magic == kAlgorithmMagic ? a : nullptr;
}

Key* asKey(Handle h) {
  auto* k = static_cast<Key*>(h);
  return k != nullptr && k->magic == kKeyMagic ? k : nullptr;
}

// A NUL-terminated UTF-16 string equals `expected` (bounded, so a string
// without terminator is not read past a sane length).
bool wideEquals(const WideChar* s, std::u16string_view expected) {
  if (s == nullptr) return false;
  for (std::size_t i = 0; i <= expected.size(); ++i) {
    WideChar want = i < expected.size() ? expected[i] : u'\0';
    if (s[i] != want) return false;
  }
  return true;
}

void endChain(Key& key) {
  if (key.chain != nullptr) EVP_CIPHER_CTX_free(key.chain);
  key.chain = nullptr;
  key.chainInfo = nullptr;
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

EVP_CIPHER_CTX* startMessage(const Key& key, const BCryptAuthInfo& info, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  int outl = 0;
  bool ok = EVP_CipherInit_ex(ctx, key.cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.secret, info.nonce, encrypt ? 1 : 0) == 1;
  if (ok && info.authDataSize > 0) {
    ok = EVP_CipherUpdate(ctx, nullptr, &outl, info.authData, static_cast<int>(info.authDataSize)) == 1;
  }
  if (!ok) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool updateInSlices(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  const std::size_t slice = std::clamp<std::size_t>(gUpdateSlice.load(), 1, INT_MAX);
  for (std::size_t off = 0; off < n;) {
    const std::size_t step = std::min(slice, n - off);
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out + off, &outl, in + off, static_cast<int>(step)) != 1) return false;
    if (static_cast<std::size_t>(outl) != step) return false;
    off += step;
  }
  return true;
}

NtStatus crypt(bool encrypt, Handle keyHandle, std::uint8_t* input, Ulong inputSize, void* paddingInfo,
               std::uint8_t* iv, Ulong ivSize, std::uint8_t* output, Ulong outputSize, Ulong* written, Ulong flags) {
  Key* key = asKey(keyHandle);
  if (key == nullptr) return kStatusInvalidHandle;
  if (key->mode != Mode::kGcm) return kStatusNotSupported;
  auto* info = static_cast<BCryptAuthInfo*>(paddingInfo);
  // The nonce travels in the auth info; a separate IV or padding flags are
  // meaningless for GCM.
  if (info == nullptr || flags != 0 || iv != nullptr || ivSize != 0 || written == nullptr) {
    return kStatusInvalidParameter;
  }
  if (info->size != sizeof(BCryptAuthInfo) || info->infoVersion != kAuthInfoVersion) return kStatusInvalidParameter;
  if (info->nonce == nullptr || info->nonceSize != kNonceSize) return kStatusInvalidParameter;
  if (info->tag == nullptr || info->tagSize < 12 || info->tagSize > 16) return kStatusInvalidParameter;
  if (info->authDataSize > 0 && info->authData == nullptr) return kStatusInvalidParameter;
  if (info->authDataSize > INT_MAX) return kStatusInvalidParameter;
  if (inputSize > 0 && (input == nullptr || output == nullptr)) return kStatusInvalidParameter;
  if (outputSize < inputSize) return kStatusBufferTooSmall;
  *written = 0;

  const bool chained = (info->flags & kAuthModeChainCalls) != 0;
  const bool inProgress = (info->flags & kAuthModeInProgress) != 0;
  EVP_CIPHER_CTX* ctx = nullptr;
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> single;
  auto fail = [&](NtStatus status) {
    if (inProgress || chained) {
      endChain(*key);
      info->flags &= ~kAuthModeInProgress;
    }
    return status;
  };

  if (inProgress) {
    if (key->chain == nullptr || key->chainInfo != info || key->chainEncrypts != encrypt) {
      return fail(kStatusInvalidParameter);
    }
    ctx = key->chain;
  } else {
    endChain(*key);  // a chain the caller abandoned
    if (chained && (info->macContext == nullptr || info->macContextSize < info->tagSize)) {
      return kStatusInvalidParameter;
    }
    ctx = startMessage(*key, *info, encrypt);
    if (ctx == nullptr) return kStatusInternalError;
    if (chained) {
      key->chain = ctx;
      key->chainInfo = info;
      key->chainEncrypts = encrypt;
      info->flags |= kAuthModeInProgress;
      info->aadSoFar = info->authDataSize;
      info->dataSoFar = 0;
    } else {
      single.reset(ctx);
    }
  }

  if (chained && inputSize % kBlockSize != 0) return fail(kStatusInvalidBufferSize);
  if (!updateInSlices(ctx, input, output, inputSize)) {
    if (inputSize > 0) OPENSSL_cleanse(output, inputSize);
    return fail(kStatusInternalError);
  }
  if (chained) {
    info->dataSoFar += inputSize;
    *written = inputSize;
    return kStatusSuccess;
  }

  int outl = 0;
  NtStatus status = kStatusSuccess;
  if (encrypt) {
    if (EVP_CipherFinal_ex(ctx, nullptr, &outl) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(info->tagSize), info->tag) != 1) {
      status = kStatusInternalError;
    }
  } else {
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(info->tagSize), info->tag) != 1) {
      status = kStatusInternalError;
    } else if (EVP_CipherFinal_ex(ctx, nullptr, &outl) != 1) {
      status = kStatusAuthTagMismatch;
    }
  }
  if (inProgress) {
    endChain(*key);
    info->flags &= ~kAuthModeInProgress;
  }
  if (status != kStatusSuccess) {
    // Plaintext that failed authentication never stays in the caller's buffer.
    if (inputSize > 0) OPENSSL_cleanse(output, inputSize);
    return status;
  }
  *written = inputSize;
  return kStatusSuccess;
}

}  // namespace

CORVANE_LAYER_EXPORT NtStatus BCryptOpenAlgorithmProvider(Handle* algorithm, const WideChar* algorithmId,
                                                          const WideChar* implementation, Ulong flags) {
  if (algorithm == nullptr || algorithmId == nullptr) return kStatusInvalidParameter;
  if (flags != 0) return kStatusNotSupported;
  if (implementation != nullptr || !wideEquals(algorithmId, u"AES")) return kStatusNotFound;
  auto* a = new (std::nothrow) Algorithm();
  if (a == nullptr) return kStatusNoMemory;
  *algorithm = a;
  return kStatusSuccess;
}

CORVANE_LAYER_EXPORT NtStatus BCryptCloseAlgorithmProvider(Handle algorithm, Ulong flags) {
  Algorithm* a = asAlgorithm(algorithm);
  if (a == nullptr) return kStatusInvalidHandle;
  if (flags != 0) return kStatusInvalidParameter;
  a->magic = 0;
  delete a;
  return kStatusSuccess;
}

CORVANE_LAYER_EXPORT NtStatus BCryptSetProperty(Handle object, const WideChar* property, std::uint8_t* value,
                                                Ulong valueSize, Ulong flags) {
  Algorithm* a = asAlgorithm(object);
  if (a == nullptr) return kStatusInvalidHandle;
  if (property == nullptr || flags != 0) return kStatusInvalidParameter;
  if (!wideEquals(property, u"ChainingMode")) return kStatusNotSupported;
  // The value is a UTF-16 string including its terminating NUL.
  if (value == nullptr || valueSize < 2 || valueSize % 2 != 0) return kStatusInvalidParameter;
  std::u16string text(valueSize / 2, u'\0');
  std::memcpy(text.data(), value, valueSize);
  if (text.back() != u'\0') return kStatusInvalidParameter;
  text.pop_back();
  if (text == u"ChainingModeGCM") {
    a->mode = Mode::kGcm;
    return kStatusSuccess;
  }
  if (text == u"ChainingModeCBC") {
    a->mode = Mode::kCbc;
    return kStatusSuccess;
  }
  return kStatusNotSupported;
}

CORVANE_LAYER_EXPORT NtStatus BCryptGenerateSymmetricKey(Handle algorithm, Handle* keyHandle, std::uint8_t* keyObject,
                                                         Ulong keyObjectSize, std::uint8_t* secret, Ulong secretSize,
                                                         Ulong flags) {
  Algorithm* a = asAlgorithm(algorithm);
  if (a == nullptr) return kStatusInvalidHandle;
  if (keyHandle == nullptr || secret == nullptr || flags != 0) return kStatusInvalidParameter;
  if (keyObject != nullptr || keyObjectSize != 0) return kStatusNotSupported;
  const EVP_CIPHER* cipher = secretSize == 16   ? EVP_aes_128_gcm()
                             : secretSize == 24 ? EVP_aes_192_gcm()
                             : secretSize == 32 ? EVP_aes_256_gcm()
                                                : nullptr;
  if (cipher == nullptr) return kStatusInvalidParameter;
  auto* k = new (std::nothrow) Key();
  if (k == nullptr) return kStatusNoMemory;
  k->mode = a->mode.load();
  k->cipher = cipher;
  std::memcpy(k->secret, secret, secretSize);
  *keyHandle = k;
  return kStatusSuccess;
}

CORVANE_LAYER_EXPORT NtStatus BCryptDestroyKey(Handle keyHandle) {
  Key* k = asKey(keyHandle);
  if (k == nullptr) return kStatusInvalidHandle;
  endChain(*k);
  OPENSSL_cleanse(k->secret, sizeof k->secret);
  k->magic = 0;
  delete k;
  return kStatusSuccess;
}

CORVANE_LAYER_EXPORT NtStatus BCryptEncrypt(Handle key, std::uint8_t* input, Ulong inputSize, void* paddingInfo,
                                            std::uint8_t* iv, Ulong ivSize, std::uint8_t* output, Ulong outputSize,
                                            Ulong* written, Ulong flags) {
  return crypt(true, key, input, inputSize, paddingInfo, iv, ivSize, output, outputSize, written, flags);
}

CORVANE_LAYER_EXPORT NtStatus BCryptDecrypt(Handle key, std::uint8_t* input, Ulong inputSize, void* paddingInfo,
                                            std::uint8_t* iv, Ulong ivSize, std::uint8_t* output, Ulong outputSize,
                                            Ulong* written, Ulong flags) {
  return crypt(false, key, input, inputSize, paddingInfo, iv, ivSize, output, outputSize, written, flags);
}

// Tests only: the longest slice one EVP update call receives (0 restores the
// default), so that the slicing of long inputs is exercised on small ones.
CORVANE_LAYER_EXPORT void CorvaneBCryptLayerSetUpdateSliceForTesting(std::size_t bytes) {
  gUpdateSlice = bytes == 0 ? kDefaultUpdateSlice : bytes;
}
