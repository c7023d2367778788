#pragma once
// Access tokens of the stand-in: JSON web tokens signed with HMAC-SHA-256
// under a secret that is given on the command line or drawn at start. A token
// carries its user ("sub"), e-mail, issue and expiry times, an id ("jti") and
// the generation it was issued in; raising the generation expires every token
// issued before (the test switch "expire tokens"). Thread-safe.

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace corvane::standin {

std::string base64UrlEncode(const std::string& bytes);
bool base64UrlDecode(const std::string& text, std::string& out);
std::string randomHex(std::size_t bytes);
std::string randomUuid();
std::string sha256Hex(const std::string& text);
std::string hmacSha256Hex(const std::string& key, const std::string& text);
// PBKDF2-HMAC-SHA-256 of a password, hex.
std::string passwordHash(const std::string& password, const std::string& salt);

class TokenSigner {
 public:
  explicit TokenSigner(std::string secret);

  struct Verified {
    bool ok = false;
    std::string error;  // "JWT expired", "Invalid JWT" when not ok
    nlohmann::json claims;
  };

  std::string issue(const std::string& userId, const std::string& email, std::int64_t ttlSeconds);
  Verified verify(const std::string& token) const;
  // Every token issued so far counts as expired from now on.
  void expireAll() { ++generation_; }
  const std::string& secret() const { return secret_; }

 private:
  std::string sign(const std::string& signingInput) const;
  std::string secret_;
  std::atomic<std::int64_t> generation_{0};
};

}  // namespace corvane::standin
