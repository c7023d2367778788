#pragma once
// The calling surface of the CNG cipher functions, described with our own
// types: the binding (bcrypt_windows.cpp) calls it and the Linux stand-in
// library (bcrypt_layer/) implements it. Only what the AES-GCM binding uses is
// here. Sizes follow the 64-bit ABI: ULONG is 32 bits, handles and pointers
// are 64 bits, wide strings are UTF-16.

#include <cstddef>
#include <cstdint>

namespace corvane::bcrypt {

using NtStatus = std::int32_t;  // NTSTATUS: 0 is success, negative is failure
using Ulong = std::uint32_t;
using Handle = void*;
using WideChar = char16_t;

// Status codes the binding and the stand-in use.
inline constexpr NtStatus kStatusSuccess = 0;
inline constexpr NtStatus kStatusInvalidHandle = static_cast<NtStatus>(0xC0000008u);
inline constexpr NtStatus kStatusInvalidParameter = static_cast<NtStatus>(0xC000000Du);
inline constexpr NtStatus kStatusNoMemory = static_cast<NtStatus>(0xC0000017u);
inline constexpr NtStatus kStatusBufferTooSmall = static_cast<NtStatus>(0xC0000023u);
inline constexpr NtStatus kStatusNotSupported = static_cast<NtStatus>(0xC00000BBu);
inline constexpr NtStatus kStatusInternalError = static_cast<NtStatus>(0xC00000E5u);
inline constexpr NtStatus kStatusInvalidBufferSize = static_cast<NtStatus>(0xC0000206u);
inline constexpr NtStatus kStatusNotFound = static_cast<NtStatus>(0xC0000225u);
inline constexpr NtStatus kStatusAuthTagMismatch = static_cast<NtStatus>(0xC000A002u);

// Flags of BCryptAuthInfo::flags for a message processed over several calls: the
// caller sets kAuthModeChainCalls on every call but the last; the library sets
// kAuthModeInProgress while such a chain is open.
inline constexpr Ulong kAuthModeChainCalls = 0x1;
inline constexpr Ulong kAuthModeInProgress = 0x2;
inline constexpr Ulong kAuthInfoVersion = 1;

// The authenticated-cipher mode information passed to encrypt and decrypt
// (nonce, additional data, tag, and the state of a chained message).
struct BCryptAuthInfo {
  Ulong size;         // sizeof(BCryptAuthInfo), 88
  Ulong infoVersion;  // kAuthInfoVersion
  std::uint8_t* nonce;
  Ulong nonceSize;
  std::uint8_t* authData;  // additional authenticated data, may be null
  Ulong authDataSize;
  std::uint8_t* tag;
  Ulong tagSize;
  std::uint8_t* macContext;  // scratch for chained calls, else null
  Ulong macContextSize;
  Ulong aadSoFar;           // filled by the library during a chain
  std::uint64_t dataSoFar;  // filled by the library during a chain
  Ulong flags;              // kAuthModeChainCalls / kAuthModeInProgress
};
static_assert(sizeof(void*) == 8, "the AES-GCM binding assumes the 64-bit layout");
static_assert(sizeof(BCryptAuthInfo) == 88);
static_assert(offsetof(BCryptAuthInfo, nonce) == 8);
static_assert(offsetof(BCryptAuthInfo, authData) == 24);
static_assert(offsetof(BCryptAuthInfo, tag) == 40);
static_assert(offsetof(BCryptAuthInfo, macContext) == 56);
static_assert(offsetof(BCryptAuthInfo, aadSoFar) == 68);
static_assert(offsetof(BCryptAuthInfo, dataSoFar) == 72);
static_assert(offsetof(BCryptAuthInfo, flags) == 80);

// The seven functions, by the names the library exports.
using OpenAlgorithmProviderFn = NtStatus (*)(Handle* algorithm, const WideChar* algorithmId,
                                             const WideChar* implementation, Ulong flags);
using CloseAlgorithmProviderFn = NtStatus (*)(Handle algorithm, Ulong flags);
using SetPropertyFn = NtStatus (*)(Handle object, const WideChar* property, std::uint8_t* value, Ulong valueSize,
                                   Ulong flags);
using GenerateSymmetricKeyFn = NtStatus (*)(Handle algorithm, Handle* key, std::uint8_t* keyObject, Ulong keyObjectSize,
                                            std::uint8_t* secret, Ulong secretSize, Ulong flags);
using DestroyKeyFn = NtStatus (*)(Handle key);
// Encrypt and decrypt share one shape: key, input, padding/auth info, IV,
// output, out count of bytes written, flags.
using CipherFn = NtStatus (*)(Handle key, std::uint8_t* input, Ulong inputSize, void* paddingInfo, std::uint8_t* iv,
                              Ulong ivSize, std::uint8_t* output, Ulong outputSize, Ulong* written, Ulong flags);

}  // namespace corvane::bcrypt
