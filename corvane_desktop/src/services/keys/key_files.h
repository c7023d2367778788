#pragma once
// The two key files of an encryption setup and the small primitives around
// them. Stateless functions; any thread.
//
//   <root>/Corvane/encryption/kdf-params.json   KdfParams as JSON (UTF-8)
//   <root>/Corvane/encryption/verifier.bin      verifier v2 (121 bytes) or v1
//
// <root> is the storage-root override when one is set, else the account's
// application-support folder. Encryption counts as configured exactly when
// verifier.bin exists. Both files are replaced atomically (temporary file,
// sync, rename), so a crash leaves either the old file or the new one; at
// setup the parameters are written first and the verifier last, so an
// interrupted setup reads as not configured. Format: docs/key-files.md.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "services/keys/kdf_params.h"

namespace corvane {

inline constexpr std::size_t kWrappedKeySize = 60;  // IV 12 + key 32 + tag 16
inline constexpr std::size_t kDataKeySize = 32;
inline constexpr std::size_t kV2VerifierSize = 1 + 2 * kWrappedKeySize;
inline constexpr std::uint8_t kV2VerifierTag = 0x02;

struct EncryptionPaths {
  std::filesystem::path kdfParamsPath;
  std::filesystem::path verifierPath;
};

// The machine-wide copy of the public key parameters (no secret: salt and
// costs), beside the machine keystore: <machine-wide>/Corvane/encryption/
// kdf-params.json. A process whose own account holds no key files (the
// background runner under the system account) reads it to know that backups
// are encrypted and to use the keystore's key.
std::filesystem::path machineKdfParamsPath();

// The key-file folder and its two paths; creates nothing.
std::filesystem::path encryptionDir(const std::optional<std::filesystem::path>& storageRoot);
EncryptionPaths resolvePaths(const std::optional<std::filesystem::path>& storageRoot);

// 0x02, wrapped data key, check blob. A part of another length raises
// InvalidArgumentError "wrappedDek must be 60 bytes, got <n>" or
// "verifierBlob must be 60 bytes, got <n>" (the wrapped key checked first).
Bytes packV2Verifier(ByteSpan wrappedDek, ByteSpan verifierBlob);
// The pair (wrapped data key, check blob) as fresh copies; raises
// InvalidArgumentError "Not a v2 verifier file" for anything isV2Verifier
// refuses.
std::pair<Bytes, Bytes> unpackV2Verifier(ByteSpan verifier);
// Exactly 121 bytes starting with 0x02; everything else is a v1 verifier.
bool isV2Verifier(ByteSpan verifier);

// n bytes from the operating system's secure random source.
Bytes randomBytes(std::size_t n);

// The first 8 bytes of SHA-256 of the key as 16 lower-case hex digits:
// names a key in audit records without revealing it.
std::string dekFingerprintHex(ByteSpan key);

// Writes kdf-params.json / verifier.bin atomically with owner-only access;
// the folder is created with its parents. File-system failures raise
// FileSystemError.
void writeKdfParamsFile(const EncryptionPaths& paths, const KdfParams& params);
void writeVerifierFile(const EncryptionPaths& paths, ByteSpan verifier);

}  // namespace corvane
