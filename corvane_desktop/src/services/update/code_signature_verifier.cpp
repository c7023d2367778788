/*
 * Checks a file against its detached Ed25519 signature, and offers the matching key derivation and
 * signing. The constructor decodes the hex key once, and each verification reads the file and its
 * signature afresh, throwing at the first step that fails. Both signing helpers rebuild the
 * private key from the seed on each call. OpenSSL objects are held in unique_ptr, so they are
 * freed on the throwing paths too.
 */
#include "services/update/code_signature_verifier.h"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "common/errors.h"

#ifndef CORVANE_UPDATE_PUBLIC_KEY
#define CORVANE_UPDATE_PUBLIC_KEY ""
#endif
#ifndef CORVANE_UPDATE_PUBLISHER
#define CORVANE_UPDATE_PUBLISHER "Pellwick Software Ltd."
#endif

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Odd length or a non-hex character gives an empty result, which both callers catch through their
// 32-byte length test.
std::string keyBytesOfHex(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  if (hex.size() % 2) return {};
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    // High digit first: "a7" gives 10 * 16 + 7 = 167.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string hexOfBytes(const unsigned char* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

bool readWholeFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return static_cast<bool>(in) || in.eof();
}

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Throws on a malformed seed, but may return null when OpenSSL refuses the key, so callers test
// the pointer.
std::unique_ptr<EVP_PKEY, KeyDeleter> privateKey(const std::string& seedHex) {
  const std::string seed = keyBytesOfHex(seedHex);
  if (seed.size() != 32) throw InvalidArgumentError("Ed25519: a seed is 64 hex digits");
  return std::unique_ptr<EVP_PKEY, KeyDeleter>(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
}

}  // namespace

Ed25519SignatureVerifier::Ed25519SignatureVerifier(std::string publicKeyHex) {
  key_ = keyBytesOfHex(publicKeyHex);
  // A key of the wrong length is emptied, so verify() needs just one test for an unusable key.
  if (key_.size() != 32) key_.clear();
}

void Ed25519SignatureVerifier::verify(const fs::path& file) const {
  const std::string name = file.filename().string();
  // Throws every time, so the code after a failed condition is not reached.
  auto fail = [&](const std::string& why) {
    throw IntegrityError("Signature check failed for " + name + ": " + why);
  };
  if (key_.empty()) fail("this build names no usable signing key");
  std::string body, sig;
  if (!readWholeFile(file, body)) fail("the file cannot be read");
  // The suffix is added to the full name, not swapped for the extension: "a.zip" pairs with
  // "a.zip.sig".
  if (!readWholeFile(fs::path(file.string() + ".sig"), sig)) fail("the file is not signed");
  if (sig.size() != 64) fail("the signature is malformed");
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key_.data()), key_.size()));
  std::unique_ptr<EVP_MD_CTX, MdDeleter> ctx(EVP_MD_CTX_new());
  // The digest argument must stay null, since Ed25519 does its own hashing. It also works in one
  // shot, which is why the whole body is in memory.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    fail("the verifier could not start");
  }
  const int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                  reinterpret_cast<const unsigned char*>(body.data()), body.size());
  // OpenSSL returns 1 only for a match; 0 and negative error codes are both rejected.
  if (rc != 1) fail("the signature does not match the expected publisher's key");
}

// Not consulted by the Ed25519 check, which knows the signer by key alone.
std::string expectedUpdatePublisher() { return CORVANE_UPDATE_PUBLISHER; }

std::shared_ptr<CodeSignatureVerifier> defaultCodeSignatureVerifier() {
  return std::make_shared<Ed25519SignatureVerifier>(CORVANE_UPDATE_PUBLIC_KEY);
}

std::string ed25519PublicKeyHex(const std::string& seedHex) {
  auto key = privateKey(seedHex);
  unsigned char raw[32];
  std::size_t n = sizeof raw;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), raw, &n) != 1) throw StateError("Ed25519: no public key");
  return hexOfBytes(raw, n);
}

std::string ed25519Sign(const std::string& seedHex, const std::string& bytes) {
  auto key = privateKey(seedHex);
  std::unique_ptr<EVP_MD_CTX, MdDeleter> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  // Passed in as the buffer's capacity, and set by OpenSSL to the length written.
  std::size_t n = sizeof sig;
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
    throw StateError("Ed25519: signing failed");
  }
  return std::string(reinterpret_cast<const char*>(sig), n);
}

}  // namespace corvane
