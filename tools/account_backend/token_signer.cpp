/*
 * Builds and checks signed tokens, and holds the encoding, hashing and random helpers around them.
 * issue() encodes a JSON header and JSON claims, joins them with a dot and appends what sign()
 * computes over exactly that text. verify() recomputes the signature over the text before the
 * second dot and reads the claims only once it matches. The secret is settled in the constructor;
 * the generation counter is the state that changes later, and it is atomic, so neither method
 * takes a lock.
 */
#include "account_backend/token_signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

#include "common/base64.h"
#include "common/bytes.h"
#include "hashing/content_hasher.h"

namespace corvane::standin {

namespace {
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Returns the MAC as raw bytes, 32 for SHA-256, not as text. They may include zero bytes, so the
// string is built from the length HMAC reports.
std::string hmacRaw(const std::string& key, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}
}  // namespace

std::string base64UrlEncode(const std::string& bytes) {
  return corvane::base64UrlEncode(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Accepts both the URL-safe and the standard alphabet and stops at the first '='. Any other
// character fails, and out may then hold the bytes decoded so far.
bool base64UrlDecode(const std::string& text, std::string& out) {
  out.clear();
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // A byte is taken as soon as 8 bits are waiting; leftover bits at the end are dropped. "TWE"
    // brings 18 bits, which give "Ma" and leave 2 over.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

std::string randomHex(std::size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("TokenSigner: no random bytes");
  return toHex(b);
}

std::string randomUuid() {
  Bytes b(16);
  if (RAND_bytes(b.data(), 16) != 1) throw std::runtime_error("TokenSigner: no random bytes");
  // Sets the UUID's version to 4 and, in the next line, its variant bits to binary 10. The
  // remaining bits stay random: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF there.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string h = toHex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string sha256Hex(const std::string& text) { return hashChunk(toBytes(text)); }

std::string hmacSha256Hex(const std::string& key, const std::string& text) { return toHex(toBytes(hmacRaw(key, text))); }

std::string passwordHash(const std::string& password, const std::string& salt) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 10000,
                    EVP_sha256(), sizeof out, out);
  return toHex(ByteSpan(out, sizeof out));
}

TokenSigner::TokenSigner(std::string secret) : secret_(std::move(secret)) {
  // An empty secret is replaced by 64 random hex digits, so tokens signed under it do not verify
  // in another instance.
  if (secret_.empty()) secret_ = randomHex(32);
}

std::string TokenSigner::sign(const std::string& signingInput) const {
  return base64UrlEncode(hmacRaw(secret_, signingInput));
}

std::string TokenSigner::issue(const std::string& userId, const std::string& email, std::int64_t ttlSeconds) {
  std::int64_t now = nowSeconds();
  nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  nlohmann::json claims = {{"sub", userId},         {"email", email},     {"role", "authenticated"},
                           {"iat", now},            {"exp", now + ttlSeconds}, {"jti", randomUuid()},
                           {"gen", generation_.load()}};
  std::string input = base64UrlEncode(header.dump()) + "." + base64UrlEncode(claims.dump());
  return input + "." + sign(input);
}

TokenSigner::Verified TokenSigner::verify(const std::string& token) const {
  Verified v;
  v.error = "Invalid JWT";
  auto first = token.find('.');
  auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
  // Exactly two dots are required; fewer or more leave the preset "Invalid JWT".
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) return v;
  std::string input = token.substr(0, second);
  std::string expected = sign(input);
  std::string given = token.substr(second + 1);
  if (!constantTimeEquals(toBytes(expected), toBytes(given))) return v;
  std::string payload;
  if (!base64UrlDecode(token.substr(first + 1, second - first - 1), payload)) return v;
  auto claims = nlohmann::json::parse(payload, nullptr, false);
  if (!claims.is_object() || !claims.contains("sub") || !claims.contains("exp")) return v;
  // Set before the expiry check, so the caller gets the claims of an expired token too.
  v.claims = claims;
  // A token whose exp equals the current second has expired. One issued in generation 2 also fails
  // once expireAll() has raised the counter to 3.
  if (claims.value("exp", std::int64_t{0}) <= nowSeconds() || claims.value("gen", std::int64_t{0}) < generation_.load()) {
    v.error = "JWT expired";
    return v;
  }
  v.ok = true;
  v.error.clear();
  return v;
}

}  // namespace corvane::standin
