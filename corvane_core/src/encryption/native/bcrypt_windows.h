#pragma once
// BCryptAesGcm: the native AES-GCM encryptor, bound at run time to the CNG
// cipher functions (bcrypt.dll on Windows; on Linux our stand-in library
// libcorvane_bcrypt.so, see bcrypt_layer/). Same blobs as the portable
// encryptor.
//
// Each thread loads the library once, on its first tryCreate, and keeps it
// (with one AES-GCM algorithm handle) for its life; a failed load is not
// retried on that thread. The library is looked for at the path in
// CORVANE_BCRYPT_LIBRARY when that is set, else as libcorvane_bcrypt.so beside
// the running executable, else through the dynamic loader's search path.
//
// An instance is used by one thread at a time: it keeps its CNG key handle and
// its plaintext/ciphertext blocks from call to call (64 KiB at first, grown to
// the next power of two of a longer input, never shrunk; zeroed before they
// are freed), so steady-state calls allocate only their result. Inputs longer
// than one CNG call can take (32-bit lengths) go through as one chained
// message.

#include <array>
#include <memory>

#include "encryption/aes_gcm_encryptor.h"
#include "encryption/native/bcrypt_abi.h"

namespace corvane {

class BCryptLib;  // this thread's loaded library (bcrypt_windows.cpp)

class BCryptAesGcm final : public AesGcmEncryptor {
 public:
  static constexpr std::size_t kInitialCapacity = 65536;
  // The longest input of one CNG call: its lengths are 32-bit, and every call
  // of a chained message but the last must be a whole number of AES blocks.
  static constexpr std::size_t kMaxBytesPerCall = 0xFFFFFFF0;

  // A new encryptor, or nothing when this thread's library is unavailable or
  // CNG refuses the key. A key that is not 32 bytes is an
  // InvalidArgumentError "Key must be 32 bytes (256 bits)".
  static std::unique_ptr<BCryptAesGcm> tryCreate(ByteSpan key);

  ~BCryptAesGcm() override;
  BCryptAesGcm(const BCryptAesGcm&) = delete;
  BCryptAesGcm& operator=(const BCryptAesGcm&) = delete;

  // A failing CNG call is a StateError "BCryptEncrypt NTSTATUS=0x<status>" /
  // "BCryptDecrypt NTSTATUS=0x<status>" (0xc000a002 for a tag that does not
  // verify); the encryptor stays usable. After dispose(): StateError
  // "BCryptAesGcm disposed".
  Bytes encrypt(ByteSpan plaintext) override;
  Bytes decrypt(ByteSpan blob) override;
  Bytes keyBytes() const override;
  void dispose() override;

  // The usable size of the plaintext block.
  std::size_t capacity() const { return capacity_; }

  // Tests only: encrypt under a given IV (known-answer vectors), and a
  // smaller longest call, so that chained messages run on small inputs. The
  // size must be a positive multiple of 16 no larger than kMaxBytesPerCall.
  Bytes encryptWithIvForTesting(ByteSpan iv, ByteSpan plaintext) { return seal(iv, plaintext); }
  void setMaxBytesPerCallForTesting(std::size_t bytes);

 private:
  // A zero-filled heap block that is overwritten with zeros before it is freed.
  class Block {
   public:
    Block() = default;
    explicit Block(std::size_t size);
    ~Block() { release(); }
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    std::uint8_t* data() const { return data_; }
    void release();

   private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
  };

  BCryptAesGcm(ByteSpan key, std::shared_ptr<const BCryptLib> lib, bcrypt::Handle keyHandle);
  Bytes seal(ByteSpan iv, ByteSpan plaintext);
  void growIfNeeded(std::size_t n);
  void fillAuthInfo(bool chained);
  // Runs one message through `fn` ("BCryptEncrypt" or "BCryptDecrypt" in its
  // errors), in one call or as a chain of calls.
  void runMessage(bcrypt::CipherFn fn, const char* name, std::uint8_t* in, std::uint8_t* out, std::size_t n);
  void requireLive() const;

  std::array<std::uint8_t, kKeySize> key_{};
  std::shared_ptr<const BCryptLib> lib_;
  bcrypt::Handle keyHandle_ = nullptr;
  bool disposed_ = false;
  std::array<std::uint8_t, kIvSize> ivBuf_{};
  std::array<std::uint8_t, kTagSize> tagBuf_{};
  std::array<std::uint8_t, kTagSize> macContext_{};  // CNG's scratch for chained calls
  bcrypt::Ulong written_ = 0;
  bcrypt::BCryptAuthInfo authInfo_{};
  std::size_t capacity_ = kInitialCapacity;
  Block ptBuf_;  // capacity_ bytes
  Block ctBuf_;  // capacity_ + 16 bytes
  std::size_t maxBytesPerCall_ = kMaxBytesPerCall;
};

}  // namespace corvane
