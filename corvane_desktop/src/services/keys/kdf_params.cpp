/*
 * Turns the Argon2id parameter record into JSON and back. fromJson checks the algorithm and the
 * salt's type first, reads the numbers through requireInteger, and ends in
 * checkKdfParamsWithinLimits, so a record it returns has costs within the limits. Wrong shapes
 * mostly raise FormatError, whereas an unsupported algorithm, a salt that is not text and values
 * out of range raise EncryptionKeyError with corruptKdfParams.
 */
#include "services/keys/kdf_params.h"

#include <cmath>

#include "common/errors.h"
#include "common/base64.h"
#include "services/keys/encryption_key_error.h"

namespace corvane {

namespace {

constexpr std::int64_t kMinMemoryKibPerLane = 8;

// A JSON number truncated toward zero, refusing values that do not fit in 64
// bits (they would be out of range anyway, but truncation must not overflow).
std::int64_t requireInteger(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_number()) {
    throw FormatError(std::string("KDF params field \"") + key + "\" is missing or not a number");
  }
  // is_number_integer() is true for unsigned values as well, hence the inner test: above INT64_MAX
  // the conversion would wrap to a negative number.
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
      throw EncryptionKeyError(EncryptionUnlockError::corruptKdfParams,
                               std::string("KDF params out of range: ") + key + "=" + it->dump());
    }
    return it->get<std::int64_t>();
  }
  double v = std::trunc(it->get<double>());
  // 9.0e18 lies below 2^63 (about 9.22e18), so the cast that follows is defined. 65536.9 has
  // become 65536 by now, and 1e30 is refused.
  if (!std::isfinite(v) || v > 9.0e18 || v < -9.0e18) {
    throw EncryptionKeyError(EncryptionUnlockError::corruptKdfParams,
                             std::string("KDF params out of range: ") + key + "=" + it->dump());
  }
  return static_cast<std::int64_t>(v);
}

void checkRange(const char* field, std::int64_t value, std::int64_t min, std::int64_t max) {
  if (value < min || value > max) {
    throw EncryptionKeyError(EncryptionUnlockError::corruptKdfParams,
                             std::string("KDF params out of range: ") + field + "=" + std::to_string(value) +
                                 " (allowed " + std::to_string(min) + ".." + std::to_string(max) + ")");
  }
}

}  // namespace

KdfParams KdfParams::owasp2024Default(Bytes salt) {
  // The member defaults supply the costs; the salt is the one value set here.
  KdfParams p;
  p.salt = std::move(salt);
  return p;
}

Json KdfParams::toJson() const {
  Json j = Json::object();
  j["algorithm"] = algorithm;
  j["version"] = version;
  j["salt"] = base64Encode(salt);
  j["memory_kib"] = memoryKib;
  j["iterations"] = iterations;
  j["parallelism"] = parallelism;
  j["hash_length"] = hashLength;
  return j;
}

KdfParams KdfParams::fromJson(const Json& json) {
  if (!json.is_object()) throw FormatError("KDF params are not a JSON object");
  auto alg = json.find("algorithm");
  if (alg == json.end() || !alg->is_string() || alg->get<std::string>() != "argon2id") {
    // An absent and a null algorithm both show as null in the message.
    std::string shown = "null";
    if (alg != json.end() && !alg->is_null()) shown = alg->is_string() ? alg->get<std::string>() : alg->dump();
    throw EncryptionKeyError(EncryptionUnlockError::corruptKdfParams,
                             "Unsupported KDF algorithm \"" + shown + "\" (only argon2id is supported)");
  }
  auto salt = json.find("salt");
  if (salt == json.end() || !salt->is_string()) {
    throw EncryptionKeyError(EncryptionUnlockError::corruptKdfParams, "KDF params missing salt");
  }
  KdfParams p;
  auto version = json.find("version");
  // The one numeric field that may be missing; a value of another type still fails in
  // requireInteger.
  if (version == json.end() || version->is_null()) {
    p.version = 1;
  } else {
    p.version = requireInteger(json, "version");
  }
  try {
    // Rethrown as the same type, with a prefix that names the field.
    p.salt = base64Decode(salt->get<std::string>());
  } catch (const FormatError& e) {
    throw FormatError(std::string("KDF params salt is not valid base64: ") + e.what());
  }
  p.memoryKib = requireInteger(json, "memory_kib");
  p.iterations = requireInteger(json, "iterations");
  p.parallelism = requireInteger(json, "parallelism");
  p.hashLength = requireInteger(json, "hash_length");
  checkKdfParamsWithinLimits(p);
  return p;
}

void checkKdfParamsWithinLimits(const KdfParams& params) {
  // Goes first because the memory minimum depends on it: 4 lanes need 8 * 4 = 32 KiB. With
  // parallelism held to the limit, the product cannot overflow.
  checkRange("parallelism", params.parallelism, 1, kMaxKdfParallelism);
  checkRange("memory_kib", params.memoryKib, kMinMemoryKibPerLane * params.parallelism, kMaxKdfMemoryKib);
  checkRange("iterations", params.iterations, 1, kMaxKdfIterations);
  checkRange("hash_length", params.hashLength, 4, kMaxKdfHashLength);
  checkRange("salt length", static_cast<std::int64_t>(params.salt.size()), 8, kMaxKdfSaltLength);
}

}  // namespace corvane
