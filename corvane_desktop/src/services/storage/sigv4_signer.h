#pragma once
// AWS Signature Version 4, as a pure function of its inputs: no clock, no
// network. S3Uploader feeds it the request it is about to send; the tests
// feed it the published AWS example requests.
//
// The caller chooses which headers are signed (all of `headers`); the
// canonical path encodes each segment of the plain-text path once (the S3
// rule), and the canonical query sorts the decoded parameters by name, then
// value, in byte order. Pure; thread-safe.

#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "net/url.h"

namespace corvane {

struct SigV4Input {
  std::string method;        // "GET", "PUT", ...
  std::string path;          // plain text, e.g. "/bucket/key with space"
  QueryParams query;         // decoded
  std::vector<std::pair<std::string, std::string>> headers;  // signed headers, any case
  std::string payloadHash;   // lower-case hex SHA-256 of the body (or "UNSIGNED-PAYLOAD")
  std::string amzDate;       // "20130524T000000Z"
  std::string region;
  std::string service;       // "s3"
  std::string accessKey;
  std::string secretKey;     // used only to derive the signing key
};

struct SigV4Result {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signedHeaders;  // "host;x-amz-content-sha256;x-amz-date"
  std::string signature;      // lower-case hex
  std::string authorization;  // the Authorization header value
};

SigV4Result signV4(const SigV4Input& input);

// Lower-case hex SHA-256, the payload hash of a body.
std::string sha256Hex(ByteSpan bytes);
inline const std::string kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace corvane
