#pragma once
// Small URL helpers shared by the request signers and the HTTP clients:
// splitting an absolute address, RFC 3986 percent-encoding and decoding, and
// query strings. Pure functions, thread-safe.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct UrlParts {
  std::string scheme;  // "http", "https"
  std::string host;    // without port, without brackets
  int port = -1;       // -1 when the address names none
  std::string path;    // as written (still encoded), "" when absent
  std::string query;   // as written, without "?"
};

// Raises InvalidArgumentError (name "url") for text that is not an absolute
// http(s) address.
UrlParts parseUrl(std::string_view url);

// Percent-encodes every byte except A-Z a-z 0-9 - _ . ~ (and "/" when
// keepSlash), with upper-case hex digits.
std::string uriEncode(std::string_view text, bool keepSlash = false);
// Decodes %XX sequences; a malformed sequence is kept as written. "+" stays "+".
std::string percentDecode(std::string_view text);

// Splits "a=1&b=2" into decoded pairs, in order. A name without "=" has an
// empty value.
QueryParams parseQuery(std::string_view query);
// Joins pairs as name=value with "&", both encoded with uriEncode.
std::string buildQuery(const QueryParams& params);

}  // namespace corvane
