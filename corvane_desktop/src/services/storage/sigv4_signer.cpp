/*
 * Computes an AWS Signature Version 4 in three steps: the request is written in a canonical form,
 * the hash of that text goes into the string to sign, and a key derived from secret, date, region
 * and service signs it. signV4 encodes path and query itself, so callers pass them decoded. The
 * payload hash is used as given and is not checked against a body.
 */
#include "services/storage/sigv4_signer.h"

#include <algorithm>
#include <cctype>

#include "hashing/content_hasher.h"
#include "services/storage/hmac.h"

namespace corvane {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Trims the value and folds runs of blanks into one, as the canonical form asks.
std::string canonicalValue(const std::string& value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A blank is written only once another character follows, which drops leading and trailing
    // ones: "  a   b " becomes "a b".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string canonicalPath(const std::string& path) {
  if (path.empty()) return "/";
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    // Each segment is encoded on its own so that the slashes between them stay as they are.
    out += uriEncode(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string canonicalQuery(QueryParams params) {
  for (auto& [name, value] : params) {
    name = uriEncode(name);
    value = uriEncode(value);
  }
  // Sorting comes after encoding because the canonical order is that of the encoded text.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

ByteSpan asBytes(const HmacDigest& d) { return ByteSpan(d.data(), d.size()); }

}  // namespace

std::string sha256Hex(ByteSpan bytes) {
  auto digest = sha256(bytes);
  return toHex(ByteSpan(digest.data(), digest.size()));
}

SigV4Result signV4(const SigV4Input& input) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : input.headers) headers.emplace_back(lower(name), canonicalValue(value));
  std::sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  SigV4Result result;
  std::string canonicalHeaders;
  for (const auto& [name, value] : headers) {
    canonicalHeaders += name + ":" + value + "\n";
    if (!result.signedHeaders.empty()) result.signedHeaders += ';';
    result.signedHeaders += name;
  }
  result.canonicalRequest = input.method + "\n" + canonicalPath(input.path) + "\n" + canonicalQuery(input.query) +
                            "\n" + canonicalHeaders + "\n" + result.signedHeaders + "\n" + input.payloadHash;

  // Relies on a date such as 20260302T040506Z, whose first eight characters are the day.
  const std::string dateStamp = input.amzDate.substr(0, 8);
  const std::string scope = dateStamp + "/" + input.region + "/" + input.service + "/aws4_request";
  result.stringToSign =
      "AWS4-HMAC-SHA256\n" + input.amzDate + "\n" + scope + "\n" + sha256Hex(toBytes(result.canonicalRequest));

  Bytes secret = toBytes("AWS4" + input.secretKey);
  HmacDigest key = hmacSha256(secret, dateStamp);
  secureZero(secret);
  // Each step keys the next, so the order is fixed.
  key = hmacSha256(asBytes(key), input.region);
  key = hmacSha256(asBytes(key), input.service);
  key = hmacSha256(asBytes(key), "aws4_request");
  HmacDigest signature = hmacSha256(asBytes(key), result.stringToSign);
  // The derived key could sign other requests for the same day, region and service, so it is wiped
  // after use.
  secureZero(key.data(), key.size());

  result.signature = toHex(asBytes(signature));
  result.authorization = "AWS4-HMAC-SHA256 Credential=" + input.accessKey + "/" + scope +
                         ", SignedHeaders=" + result.signedHeaders + ", Signature=" + result.signature;
  return result;
}

}  // namespace corvane
