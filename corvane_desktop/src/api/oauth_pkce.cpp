/*
 * Makes the secret half and the public half of a PKCE exchange, reads the user id from an access
 * token and renders the callback page. The verifier stays with the caller until the code exchange,
 * while its hash travels in the browser address. Token reading goes through the base64url decoder
 * here, and the failure page through the HTML escaping.
 */
#include "api/oauth_pkce.h"

#include <openssl/rand.h>

#include "api/api_exception.h"
#include "common/base64.h"
#include "common/bytes.h"
#include "hashing/content_hasher.h"
#include "models/json_reading.h"

namespace corvane {

namespace {
constexpr char kVerifierAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// Works character by character, so an ampersand in the input is escaped once and the entities
// added here are not escaped again.
std::string escapeHtml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

std::string generateCodeVerifier() {
  // 66 symbols: draw bytes and reject those at or above 198 (3 * 66) so each
  // symbol is equally likely.
  std::string out;
  // One draw of 128 bytes usually yields the 64 characters despite rejections; the outer loop
  // draws again if it does not.
  std::uint8_t buf[128];
  while (out.size() < 64) {
    if (RAND_bytes(buf, sizeof buf) != 1) throw StateError("SupabaseAuth: no secure random bytes available");
    for (std::uint8_t b : buf) {
      if (b >= 198) continue;
      // Byte 131 gives 131 % 66 = 65, the last symbol "~", while byte 200 has been skipped.
      // Changing the alphabet's length means changing both 66 and 198.
      out += kVerifierAlphabet[b % 66];
      if (out.size() == 64) break;
    }
  }
  return out;
}

std::string computeCodeChallenge(const std::string& verifier) {
  auto digest = sha256(toBytes(verifier));
  return base64UrlEncode(ByteSpan(digest.data(), digest.size()));
}

// Clears the output first and may leave a partial result in it when returning false. Decoding ends
// at the first "=", and leftover bits that do not fill a byte are dropped.
bool decodeBase64Url(const std::string& text, std::string& out) {
  out.clear();
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return false;
    // Each character adds six bits, and a byte is taken once eight are waiting. For "TWE" the
    // values 19, 22 and 4 give "M" after the second character and "a" after the third, with two
    // bits left over. Older bits shift out of the top unused.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

std::string uidFromJwt(const std::string& token) {
  auto first = token.find('.');
  auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
  // A missing second dot or a third one both mean the token does not have three parts.
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    throw AuthException("Malformed JWT");
  }
  std::string payload;
  if (!decodeBase64Url(token.substr(first + 1, second - first - 1), payload)) {
    throw FormatError("Access token payload is not base64url");
  }
  // Parsing without exceptions yields a discarded value on bad input, which becomes a FormatError
  // that does not quote the payload.
  Json claims = Json::parse(payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) throw FormatError("Access token payload is not a JSON object");
  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string()) throw AuthException("JWT has no subject claim");
  return sub->get<std::string>();
}

std::string oauthCallbackHtml(bool success, const std::string& error) {
  std::string title = success ? "Sign-in complete" : "Sign-in failed";
  std::string card =
      success ? "<div class=\"mark\">&#10003;</div><h1>You're signed in</h1>"
                "<p>You can close this tab and return to Corvane.</p>"
              : "<h1>Sign-in failed</h1><p class=\"error\">" + escapeHtml(error) +
                    "</p><p>Close this tab and try again from Corvane.</p>";
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title><style>body{font-family:system-ui,sans-serif;background:#f4f6f8;display:flex;"
         "align-items:center;justify-content:center;height:100vh;margin:0}.card{background:#fff;"
         "border-radius:12px;padding:32px 40px;box-shadow:0 4px 16px rgba(0,0,0,.08);text-align:center}"
         ".mark{font-size:48px;color:#2e7d32}.error{color:#b00020}</style></head><body><div class=\"card\">" +
         card + "</div></body></html>\n";
}

}  // namespace corvane
