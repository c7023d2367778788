/*
 * Takes absolute http(s) addresses and query strings apart and puts query strings together again.
 * Parsing works on views into the caller's text and copies out only the finished parts. Path and
 * query stay encoded in UrlParts; a caller decodes the query by passing it to parseQuery, which
 * splits first and decodes each piece afterwards. buildQuery is the reverse direction and relies
 * on uriEncode to escape the separators.
 */
#include "net/url.h"

#include <cctype>

#include "common/bytes.h"
#include "common/errors.h"

namespace corvane {

namespace {

// Spelled out as ASCII ranges because std::isalnum depends on the locale; bytes of 0x80 and above
// are never unreserved.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

UrlParts parseUrl(std::string_view url) {
  UrlParts parts;
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) {
    throw InvalidArgumentError("url", "not an absolute address", std::string(url));
  }
  parts.scheme = std::string(url.substr(0, schemeEnd));
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (parts.scheme != "http" && parts.scheme != "https") {
    throw InvalidArgumentError("url", "unsupported scheme", parts.scheme);
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  // The authority ends at the first of these, so an "@" or ":" later in the path or query cannot
  // be taken for user info or a port.
  auto authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
  // User info is dropped. The last "@" counts, so "a@b@host" still yields "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string_view hostPart = authority;
  std::string_view portPart;
  // An IPv6 host contains colons itself, so the port is looked for only after the bracket: in
  // "[::1]:8080" the bracket closes at index 4, the host is the 3 characters from index 1 and the
  // port starts at index 6.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw InvalidArgumentError("url", "unterminated IPv6 host", std::string(url));
    hostPart = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') portPart = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    hostPart = authority.substr(0, colon);
    portPart = authority.substr(colon + 1);
  }
  if (hostPart.empty()) throw InvalidArgumentError("url", "address has no host", std::string(url));
  parts.host = std::string(hostPart);
  if (!portPart.empty()) {
    int port = 0;
    for (char c : portPart) {
      // Testing the range before each further digit keeps the int from overflowing on long digit
      // runs: the largest value reachable is 65535 * 10 + 9. The check after the loop catches an
      // excess caused by the last digit.
      if (c < '0' || c > '9' || port > 65535) throw InvalidArgumentError("url", "bad port", std::string(url));
      port = port * 10 + (c - '0');
    }
    if (port > 65535) throw InvalidArgumentError("url", "bad port", std::string(url));
    parts.port = port;
  }
  // The fragment goes first, so a "?" inside it does not start a query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto q = rest.find('?');
  parts.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) parts.query = std::string(rest.substr(q + 1));
  return parts;
}

std::string uriEncode(std::string_view text, bool keepSlash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Worst case: each byte becomes three characters.
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Unsigned, so that the shift below gives an index of 0 to 15 for bytes above 0x7F too: 0xC3
    // gives 12 and 3, written "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || (keepSlash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0F];
    }
  }
  return out;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text; a "%" too close to the end is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexDigitValue(text[i + 1]);
      int lo = hexDigitValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits, so decoded output is not decoded again: "%2541" becomes "%41", not
        // "A".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Splitting comes before decoding, so an encoded "%26" or "%3D" inside a value does not act as a
// separator.
QueryParams parseQuery(std::string_view query) {
  QueryParams params;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Skips empty pieces, as in "a=1&&b=2" or after a trailing "&".
    if (pair.empty()) continue;
    // Only the first "=" separates, so "t=ab==" gives the value "ab==".
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(percentDecode(pair), "");
    } else {
      params.emplace_back(percentDecode(pair.substr(0, eq)), percentDecode(pair.substr(eq + 1)));
    }
  }
  return params;
}

// Slashes are encoded too, and a pair with an empty value is written as "flag=", which parseQuery
// reads back as the same pair.
std::string buildQuery(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += uriEncode(name);
    out += '=';
    out += uriEncode(value);
  }
  return out;
}

}  // namespace corvane
