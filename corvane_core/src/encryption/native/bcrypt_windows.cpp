/*
 * Encrypts and decrypts AES-GCM blobs through CNG functions bound at run time from a shared
 * library. Each thread attempts the load once and keeps the outcome, and tryCreate builds an
 * encryptor on it or returns null. seal and decrypt copy their input into buffers the object owns,
 * then runMessage makes one cipher call or a chain of them. Those buffers, the auth info and the
 * key handle are shared by all operations of an object, so calls on one object must not overlap.
 * dispose wipes and releases them, after which operations throw StateError.
 */
#include "encryption/native/bcrypt_windows.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/errors.h"
#include "encryption/aes_gcm_blob.h"

namespace corvane {

using namespace bcrypt;

// The CNG functions and the AES-GCM algorithm handle of one thread. Shared by
// that thread and the encryptors it built, so the handle is closed only when
// the thread has ended and no encryptor of its is left.
class BCryptLib {
 public:
  static std::shared_ptr<const BCryptLib> tryLoad();
  ~BCryptLib() {
    // algorithm is set only after the provider is open and in GCM mode, so an object dropped
    // half-bound never calls through a null closeAlgorithm.
    if (algorithm != nullptr) closeAlgorithm(algorithm, 0);
  }

  GenerateSymmetricKeyFn generateSymmetricKey = nullptr;
  DestroyKeyFn destroyKey = nullptr;
  CipherFn encrypt = nullptr;
  CipherFn decrypt = nullptr;
  CloseAlgorithmProviderFn closeAlgorithm = nullptr;
  Handle algorithm = nullptr;
};

namespace {

constexpr char kLibraryFileName[] = "libcorvane_bcrypt.so";

// attempted tells "not tried yet" from "tried and failed", as lib is null in both cases.
struct LoaderState {
  bool attempted = false;
  std::shared_ptr<const BCryptLib> lib;
};
thread_local LoaderState tlsLoader;

std::string libraryLocation() {
  // A variable that is set but empty counts as unset.
  if (const char* configured = std::getenv("CORVANE_BCRYPT_LIBRARY"); configured != nullptr && *configured) {
    return configured;
  }
  char exe[PATH_MAX];
  // readlink writes no terminating NUL, so the path is built from the returned length.
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len > 0) {
    std::string path(exe, static_cast<std::size_t>(len));
    const auto slash = path.rfind('/');
    if (slash != std::string::npos) {
      // Keeps the slash: /opt/app/run gives /opt/app/libcorvane_bcrypt.so.
      std::string beside = path.substr(0, slash + 1) + kLibraryFileName;
      if (access(beside.c_str(), F_OK) == 0) return beside;
    }
  }
  return kLibraryFileName;  // the dynamic loader's own search
}

template <typename Fn>
bool bind(void* dl, const char* name, Fn& out) {
  // The cast checks nothing: the function types in bcrypt_abi.h must match what the library
  // exports, or calls through the pointer are undefined.
  out = reinterpret_cast<Fn>(dlsym(dl, name));
  return out != nullptr;
}

// Binds the functions and opens the AES-GCM provider; nothing on any failure.
std::shared_ptr<const BCryptLib> bindAndOpen(void* dl) {
  OpenAlgorithmProviderFn open = nullptr;
  SetPropertyFn setProperty = nullptr;
  auto lib = std::make_shared<BCryptLib>();
  if (!bind(dl, "BCryptOpenAlgorithmProvider", open) ||
      !bind(dl, "BCryptCloseAlgorithmProvider", lib->closeAlgorithm) || !bind(dl, "BCryptSetProperty", setProperty) ||
      !bind(dl, "BCryptGenerateSymmetricKey", lib->generateSymmetricKey) ||
      !bind(dl, "BCryptDestroyKey", lib->destroyKey) || !bind(dl, "BCryptEncrypt", lib->encrypt) ||
      !bind(dl, "BCryptDecrypt", lib->decrypt)) {
    return nullptr;
  }
  Handle algorithm = nullptr;
  if (open(&algorithm, u"AES", nullptr, 0) != kStatusSuccess || algorithm == nullptr) return nullptr;
  // The value is passed as bytes, UTF-16 with its terminating NUL (32 bytes).
  std::u16string gcm = u"ChainingModeGCM";
  const auto gcmBytes = static_cast<Ulong>((gcm.size() + 1) * sizeof(WideChar));
  if (setProperty(algorithm, u"ChainingMode", reinterpret_cast<std::uint8_t*>(gcm.data()), gcmBytes, 0) !=
      kStatusSuccess) {
    // lib->algorithm is still null here, so the destructor would not close this handle.
    lib->closeAlgorithm(algorithm, 0);
    return nullptr;
  }
  lib->algorithm = algorithm;
  return lib;
}

std::shared_ptr<const BCryptLib> load() {
  // RTLD_NOW makes an unresolved function fail the load here instead of at a later call.
  void* dl = dlopen(libraryLocation().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) return nullptr;
  auto lib = bindAndOpen(dl);
  // A loaded library stays mapped for the life of the process: encryptors and
  // thread-exit cleanup call into it until the very end.
  if (lib == nullptr) dlclose(dl);
  return lib;
}

// The lower-case hex matters: 0xC000A002 from BCryptDecrypt must read "BCryptDecrypt
// NTSTATUS=0xc000a002", the text isTagMismatch compares with.
std::string statusText(const char* function, NtStatus status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(static_cast<std::uint32_t>(status)));
  return std::string(function) + " NTSTATUS=0x" + hex;
}

}  // namespace

std::shared_ptr<const BCryptLib> BCryptLib::tryLoad() {
  if (!tlsLoader.attempted) {
    // Set before loading, so a failed load, even one that throws, is not repeated on this thread.
    tlsLoader.attempted = true;
    tlsLoader.lib = load();
  }
  return tlsLoader.lib;
}

// ---- Block

BCryptAesGcm::Block::Block(std::size_t size) : data_(static_cast<std::uint8_t*>(std::calloc(size, 1))), size_(size) {
  if (data_ == nullptr) throw std::bad_alloc();
}

BCryptAesGcm::Block::Block(Block&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

BCryptAesGcm::Block& BCryptAesGcm::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    // release() leaves this block null and empty, so the swaps hand over the memory and leave the
    // source empty.
    release();
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }
  return *this;
}

// Zeroes before freeing, while the memory is still ours. Nulling the pointer makes a second call
// harmless.
void BCryptAesGcm::Block::release() {
  if (data_ != nullptr) {
    secureZero(data_, size_);
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
}

// ---- BCryptAesGcm

std::unique_ptr<BCryptAesGcm> BCryptAesGcm::tryCreate(ByteSpan key) {
  aes_gcm::requireKeySize(key);
  auto lib = BCryptLib::tryLoad();
  if (lib == nullptr) return nullptr;
  // The CNG function takes a non-const pointer, so it gets a copy. The array holds exactly
  // kKeySize bytes, which is why the size check comes first.
  std::array<std::uint8_t, kKeySize> secret;
  std::copy(key.begin(), key.end(), secret.begin());
  Handle keyHandle = nullptr;
  const NtStatus status = lib->generateSymmetricKey(lib->algorithm, &keyHandle, nullptr, 0, secret.data(), kKeySize, 0);
  // CNG keeps its own key schedule; our temporary copy goes at once.
  secureZero(secret.data(), secret.size());
  // A key the library refuses gives null, like a library that did not load, and not an exception.
  if (status != kStatusSuccess || keyHandle == nullptr) return nullptr;
  try {
    return std::unique_ptr<BCryptAesGcm>(new BCryptAesGcm(key, lib, keyHandle));
  } catch (...) {
    // When the constructor throws, for instance because a buffer cannot be allocated, no
    // destructor runs and the handle would leak. lib was passed as a copy, so it is still usable
    // here.
    lib->destroyKey(keyHandle);
    throw;
  }
}

BCryptAesGcm::BCryptAesGcm(ByteSpan key, std::shared_ptr<const BCryptLib> lib, Handle keyHandle)
    : lib_(std::move(lib)), keyHandle_(keyHandle), ptBuf_(kInitialCapacity), ctBuf_(kInitialCapacity + kTagSize) {
  std::copy(key.begin(), key.end(), key_.begin());
}

BCryptAesGcm::~BCryptAesGcm() { dispose(); }

void BCryptAesGcm::dispose() {
  if (disposed_) return;
  disposed_ = true;
  secureZero(ivBuf_.data(), ivBuf_.size());
  secureZero(tagBuf_.data(), tagBuf_.size());
  secureZero(macContext_.data(), macContext_.size());
  secureZero(&authInfo_, sizeof authInfo_);
  ptBuf_.release();
  ctBuf_.release();
  secureZero(key_.data(), key_.size());
  if (keyHandle_ != nullptr) {
    // Must precede lib_.reset(), which may drop the last reference and so close the algorithm
    // handle.
    lib_->destroyKey(keyHandle_);  // its status changes nothing for us
    keyHandle_ = nullptr;
  }
  lib_.reset();
}

void BCryptAesGcm::requireLive() const {
  if (disposed_) throw StateError("BCryptAesGcm disposed");
}

Bytes BCryptAesGcm::keyBytes() const {
  requireLive();
  return Bytes(key_.begin(), key_.end());
}

// The multiple of 16 is needed because each call of a chain but the last must carry whole cipher
// blocks; a limit of 24 would have the chain refused.
void BCryptAesGcm::setMaxBytesPerCallForTesting(std::size_t bytes) {
  if (bytes == 0 || bytes % 16 != 0 || bytes > kMaxBytesPerCall) {
    throw InvalidArgumentError("bytes", "must be a positive multiple of 16 within one call's limit",
                               std::to_string(bytes));
  }
  maxBytesPerCall_ = bytes;
}

void BCryptAesGcm::growIfNeeded(std::size_t n) {
  if (capacity_ >= n) return;
  // Rounds up to a power of two, 5000 to 8192, so slowly growing messages do not reallocate each
  // time. Callers check the plaintext limit first, as bit_ceil is undefined when the result does
  // not fit.
  const std::size_t grown = std::bit_ceil(n);
  // Allocate before releasing, so a failed allocation leaves the encryptor
  // as it was; release() zeroes the old blocks before freeing them.
  Block pt(grown);
  Block ct(grown + kTagSize);
  ptBuf_ = std::move(pt);
  ctBuf_ = std::move(ct);
  capacity_ = grown;
}

void BCryptAesGcm::fillAuthInfo(bool chained) {
  // Clears the in-progress flag and counters left by an earlier message, including one that failed
  // midway; otherwise the library would take the next call for a continuation.
  authInfo_ = BCryptAuthInfo{};
  authInfo_.size = sizeof(BCryptAuthInfo);
  authInfo_.infoVersion = kAuthInfoVersion;
  authInfo_.nonce = ivBuf_.data();
  authInfo_.nonceSize = kIvSize;
  authInfo_.tag = tagBuf_.data();
  authInfo_.tagSize = kTagSize;
  if (chained) {
    authInfo_.macContext = macContext_.data();
    authInfo_.macContextSize = kTagSize;
    authInfo_.flags = kAuthModeChainCalls;
  }
}

void BCryptAesGcm::runMessage(CipherFn fn, const char* name, std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  // With a limit of 16, 16 bytes go in a single call, while 40 bytes are chained as 16, 16 and 8.
  // The auth info is filled once, before the loop, because the library keeps the chain's state in
  // it.
  const bool chained = n > maxBytesPerCall_;
  fillAuthInfo(chained);
  std::size_t off = 0;
  // The body runs at least once, so an empty message still gets its tag made or checked.
  do {
    const std::size_t step = std::min(n - off, maxBytesPerCall_);
    const bool last = off + step == n;
    // The last call of a chain clears the chain flag: CNG then finishes the
    // tag (encrypt) or checks it (decrypt).
    if (chained && last) authInfo_.flags &= ~kAuthModeChainCalls;
    const auto len = static_cast<Ulong>(step);
    // Zero-length input goes as null pointers, as CNG expects.
    std::uint8_t* inPtr = step == 0 ? nullptr : in + off;
    std::uint8_t* outPtr = step == 0 ? nullptr : out + off;
    written_ = 0;
    const NtStatus status = fn(keyHandle_, inPtr, len, &authInfo_, nullptr, 0, outPtr, len, &written_, 0);
    if (status != kStatusSuccess) throw StateError(statusText(name, status));
    // GCM output is as long as its input, so any other count is an error even when the status is
    // success.
    if (written_ != len) {
      throw StateError(std::string(name) + " wrote " + std::to_string(written_) + " of " + std::to_string(len) +
                       " bytes");
    }
    off += step;
  } while (off < n);
}

Bytes BCryptAesGcm::encrypt(ByteSpan plaintext) {
  requireLive();
  return seal(generateIv(), plaintext);
}

// The caller must not repeat an IV under the same key, as that breaks GCM's secrecy and
// authentication; encrypt passes a newly generated one.
Bytes BCryptAesGcm::seal(ByteSpan iv, ByteSpan plaintext) {
  requireLive();
  aes_gcm::requireIvSize(iv);
  aes_gcm::requirePlaintextLimit(plaintext.size());
  const std::size_t n = plaintext.size();
  growIfNeeded(n);
  std::copy(iv.begin(), iv.end(), ivBuf_.begin());
  std::copy(plaintext.begin(), plaintext.end(), ptBuf_.data());
  runMessage(lib_->encrypt, "BCryptEncrypt", ptBuf_.data(), ctBuf_.data(), n);
  // For n = 5 the blob is 33 bytes: IV at 0, ciphertext at 12, tag at 17.
  Bytes blob(n + kOverhead);
  std::copy(ivBuf_.begin(), ivBuf_.end(), blob.begin());
  std::copy_n(ctBuf_.data(), n, blob.begin() + kIvSize);
  std::copy(tagBuf_.begin(), tagBuf_.end(), blob.begin() + static_cast<std::ptrdiff_t>(kIvSize + n));
  return blob;
}

Bytes BCryptAesGcm::decrypt(ByteSpan blob) {
  requireLive();
  aes_gcm::requireBlobSize(blob);
  const auto parts = aes_gcm::splitBlob(blob);
  const std::size_t m = parts.ciphertext.size();
  aes_gcm::requirePlaintextLimit(m);
  growIfNeeded(m);
  std::copy(parts.iv.begin(), parts.iv.end(), ivBuf_.begin());
  std::copy(parts.ciphertext.begin(), parts.ciphertext.end(), ctBuf_.data());
  // Here the tag is an input: the library compares it with its own on the last call, and a
  // mismatch surfaces as a StateError from runMessage.
  std::copy(parts.tag.begin(), parts.tag.end(), tagBuf_.begin());
  try {
    runMessage(lib_->decrypt, "BCryptDecrypt", ctBuf_.data(), ptBuf_.data(), m);
  } catch (...) {
    // A chained message has written plaintext of its earlier calls before the
    // tag was checked: none of it may stay behind.
    secureZero(ptBuf_.data(), m);
    throw;
  }
  // Reached only once the tag has verified; the caller gets a copy, not the internal buffer.
  return Bytes(ptBuf_.data(), ptBuf_.data() + m);
}

}  // namespace corvane
