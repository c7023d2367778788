#pragma once
// The Argon2id parameter record of an encryption setup. It is written once
// (setup or import) to kdf-params.json and into every encrypted manifest
// under "kdf_params", and never changes afterwards. Immutable value; any
// thread.
//
// JSON form, keys in this order: "algorithm" ("argon2id"), "version",
// "salt" (standard base64), "memory_kib", "iterations", "parallelism",
// "hash_length"; numbers are JSON integers.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/bytes.h"

namespace corvane {

using Json = nlohmann::ordered_json;

struct KdfParams {
  std::string algorithm = "argon2id";
  std::int64_t version = 1;
  Bytes salt;
  std::int64_t memoryKib = 65536;
  std::int64_t iterations = 3;
  std::int64_t parallelism = 1;
  std::int64_t hashLength = 32;

  // The setup values (64 MiB, 3 passes, 1 lane, 32-byte key) around `salt`.
  static KdfParams owasp2024Default(Bytes salt);

  Json toJson() const;

  // Parses a decoded JSON object:
  //  - "algorithm" other than "argon2id": EncryptionKeyError(corruptKdfParams)
  //    "Unsupported KDF algorithm \"<value>\" (only argon2id is supported)";
  //  - "salt" not a text: EncryptionKeyError(corruptKdfParams) "KDF params
  //    missing salt";
  //  - bad base64, or a number field missing or not a number: FormatError;
  //  - a cost outside the limits below: EncryptionKeyError(corruptKdfParams),
  //    see checkKdfParamsWithinLimits.
  // Numbers are truncated to integers; "version" absent or null reads as 1.
  static KdfParams fromJson(const Json& json);

  bool operator==(const KdfParams&) const = default;
};

// Upper limits for parameters read from a file or manifest: a hostile or
// damaged record must not make a derivation allocate gigabytes or run for
// hours. They sit far above the setup values (16x memory, 20x passes).
inline constexpr std::int64_t kMaxKdfMemoryKib = 1024 * 1024;  // 1 GiB
inline constexpr std::int64_t kMaxKdfIterations = 64;
inline constexpr std::int64_t kMaxKdfParallelism = 64;
inline constexpr std::int64_t kMaxKdfHashLength = 1024;
inline constexpr std::size_t kMaxKdfSaltLength = 1024;

// Raises EncryptionKeyError(corruptKdfParams) "KDF params out of range:
// <field>=<value> (allowed <min>..<max>)" when a cost lies outside Argon2id's
// own lower limits or the upper limits above.
void checkKdfParamsWithinLimits(const KdfParams& params);

}  // namespace corvane
