#pragma once
// The pieces of the browser sign-in and of token reading that need no
// network: the PKCE code verifier and its S256 challenge (RFC 7636), the user
// id inside an access token, and the page the loopback callback answers with.
// Stateless; any thread.

#include <string>

namespace corvane {

// 64 characters drawn uniformly by a cryptographically secure generator from
// "A-Z a-z 0-9 - . _ ~".
std::string generateCodeVerifier();
// base64url(SHA-256(verifier)) without "=" padding.
std::string computeCodeChallenge(const std::string& verifier);

// The "sub" claim of a JSON web token. Raises AuthException "Malformed JWT"
// unless the token has exactly three dot-separated parts, FormatError when the
// payload is not base64url JSON, and AuthException "JWT has no subject claim"
// when it names no subject. The token itself never appears in an error.
std::string uidFromJwt(const std::string& token);

// The small HTML page of the loopback callback: the success page, or the
// failure page showing `error` with markup characters escaped.
std::string oauthCallbackHtml(bool success, const std::string& error = "");

// Decodes base64url (with or without padding); false on a character outside
// the alphabet.
bool decodeBase64Url(const std::string& text, std::string& out);

}  // namespace corvane
