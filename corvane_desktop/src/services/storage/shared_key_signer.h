#pragma once
// Azure Storage Shared Key authorisation (Blob service, version 2009-09-19
// and later string-to-sign), as a pure function of its inputs: no clock, no
// network. AzureBlobUploader feeds it each request it is about to send.
//
// `headers` are the headers the request carries that take part in the
// signature: the standard ones (content-length, content-type, range, ...)
// and every x-ms-* header. A content-length of "0" signs as an empty line.
// The canonicalised resource is "/" + account + the path as sent (still
// percent-encoded), then each decoded query parameter, lower-cased names in
// sorted order, as "\nname:value" (several values of one name sorted and
// joined by ","). Pure; thread-safe.

#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "net/url.h"

namespace corvane {

struct SharedKeyInput {
  std::string method;
  std::string account;
  std::string path;  // as sent, e.g. "/devstoreaccount1/c/a%20b"; "" means "/"
  QueryParams query;  // decoded
  std::vector<std::pair<std::string, std::string>> headers;
};

struct SharedKeyResult {
  std::string stringToSign;
  std::string signature;      // base64
  std::string authorization;  // "SharedKey <account>:<signature>"
};

// `key` is the decoded account key.
SharedKeyResult signSharedKey(const SharedKeyInput& input, ByteSpan key);

}  // namespace corvane
