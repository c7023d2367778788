/*
 * Turns an optional storage root into the paths of the two key files, joins and splits the
 * 121-byte v2 verifier, and writes both files with owner-only access. A caller resolves an
 * EncryptionPaths first and hands it to the writers, each of which creates the folder before
 * replacing its file. Nothing is kept between calls.
 */
#include "services/keys/key_files.h"

#include <openssl/rand.h>

#include "common/errors.h"
#include "hashing/content_hasher.h"
#include "platform/atomic_file.h"
#include "platform/owner_only.h"
#include "platform/paths.h"

namespace corvane {

namespace fs = std::filesystem;

// An override is a bare root, so the "Corvane" level is added here; userDataDir() already ends in
// it.
fs::path encryptionDir(const std::optional<fs::path>& storageRoot) {
  if (storageRoot) return *storageRoot / "Corvane" / "encryption";
  return paths::userDataDir() / "encryption";
}

EncryptionPaths resolvePaths(const std::optional<fs::path>& storageRoot) {
  fs::path dir = encryptionDir(storageRoot);
  return {dir / "kdf-params.json", dir / "verifier.bin"};
}

Bytes packV2Verifier(ByteSpan wrappedDek, ByteSpan verifierBlob) {
  if (wrappedDek.size() != kWrappedKeySize) {
    throw InvalidArgumentError("wrappedDek must be 60 bytes, got " + std::to_string(wrappedDek.size()));
  }
  if (verifierBlob.size() != kWrappedKeySize) {
    throw InvalidArgumentError("verifierBlob must be 60 bytes, got " + std::to_string(verifierBlob.size()));
  }
  // Tag at byte 0, wrapped key at 1 to 60, check blob at 61 to 120. unpackV2Verifier cuts at the
  // same offsets, so the two must change together.
  Bytes out;
  out.reserve(kV2VerifierSize);
  out.push_back(kV2VerifierTag);
  out.insert(out.end(), wrappedDek.begin(), wrappedDek.end());
  out.insert(out.end(), verifierBlob.begin(), verifierBlob.end());
  return out;
}

std::pair<Bytes, Bytes> unpackV2Verifier(ByteSpan verifier) {
  if (!isV2Verifier(verifier)) throw InvalidArgumentError("Not a v2 verifier file");
  auto first = verifier.subspan(1, kWrappedKeySize);
  auto second = verifier.subspan(1 + kWrappedKeySize, kWrappedKeySize);
  return {Bytes(first.begin(), first.end()), Bytes(second.begin(), second.end())};
}

// The size is compared first, so an empty span never reaches verifier[0].
bool isV2Verifier(ByteSpan verifier) { return verifier.size() == kV2VerifierSize && verifier[0] == kV2VerifierTag; }

Bytes randomBytes(std::size_t n) {
  Bytes out(n);
  // RAND_bytes reports success only with 1. For n = 0 the call is skipped and the result is empty.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    throw StateError("secure random source failed");
  }
  return out;
}

std::string dekFingerprintHex(ByteSpan key) {
  Sha256Digest digest = sha256(key);
  return toHex(ByteSpan(digest.data(), 8));
}

namespace {
void createFolder(const fs::path& dir) {
  std::error_code ec;
  createOwnerOnlyFolders(dir, ec);
  if (ec) throw FileSystemError("create directory", dir.string(), ec.value());
}
}  // namespace

// Takes no storage root, so an override moves the account's files but not this copy.
fs::path machineKdfParamsPath() { return paths::machineDataDir() / "encryption" / "kdf-params.json"; }

void writeKdfParamsFile(const EncryptionPaths& paths, const KdfParams& params) {
  createFolder(paths.kdfParamsPath.parent_path());
  writeFileAtomic(paths.kdfParamsPath, toBytes(params.toJson().dump()), 0600);
}

void writeVerifierFile(const EncryptionPaths& paths, ByteSpan verifier) {
  createFolder(paths.verifierPath.parent_path());
  writeFileAtomic(paths.verifierPath, verifier, 0600);
}

}  // namespace corvane
