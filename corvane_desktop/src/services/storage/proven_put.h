#pragma once
// A single-request upload counts as stored only when its answer is proven to
// be this write's. A success that a cache keyed on the path alone, a
// replaying proxy or a confused server hands back may be the answer to an
// earlier PUT: the body was never stored, yet the run would go on to name it
// (a pack, an index) in a restore point. Each service's answer names what it
// stored: S3 gives a single PUT the MD5 of its body as its ETag, Azure gives
// a Put Blob the Content-MD5 of what it stored. An answer that does not name
// the bytes sent is not taken for this write's: the object is read back,
// and it is stored only when it holds exactly those bytes (a service whose
// ETag is no MD5, such as S3 under KMS encryption, costs one read per write);
// when it is not there the PUT is sent again, a few times, then refused
// with the reason. Pure of any service; the uploaders give the requests.
//
// Blocking; any thread. Cost: one request per try, and one read of the
// object after an answer that is not proven.

#include <functional>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "net/http_transport.h"
#include "services/storage/object_read.h"

namespace corvane {

// The lower-case hexadecimal MD5 of `bytes`, as S3 gives a single PUT's ETag.
std::string md5Hex(ByteSpan bytes);

// None when the S3 answer's ETag (quotes removed, any case) is the MD5 of
// `body`, else why not: "its ETag <etag> is not the MD5 of the <n> bytes
// sent (<md5>)" (or "it carries no ETag").
std::optional<std::string> s3AnswerNotOf(const HttpResponse& response, ByteSpan body);
// None when the Azure answer's Content-MD5 is that of `body`, else why not:
// "its Content-MD5 <md5> is not that of the <n> bytes sent (<md5>)" (or "it
// carries no Content-MD5").
std::optional<std::string> azureAnswerNotOf(const HttpResponse& response, ByteSpan body);

struct ProvenPutRequest {
  std::string who;  // "S3Uploader", "AzureBlobUploader": begins the log lines
  std::string key;  // as logged
  ByteSpan body;
  std::function<HttpResponse()> send;  // one PUT of `body`
  // True for a success the service gives a stored upload (S3 2xx; Azure
  // 200 or 201).
  std::function<bool(const HttpResponse&)> stored;
  // True for the answer "an object of the key exists" of a conditional PUT
  // (nothing for an unconditional one).
  std::function<bool(const HttpResponse&)> taken = {};
  // Why a stored answer is not this write's (s3AnswerNotOf, azureAnswerNotOf).
  std::function<std::optional<std::string>(const HttpResponse&)> notThisWrite;
  std::function<ObjectRead()> readBack;  // a whole read of the object
  // A conditional PUT: an object that reads back with other bytes is
  // another writer's (taken); an unconditional one is sent again.
  bool ifAbsent = false;
};

struct ProvenPut {
  enum class Outcome { stored, taken, refused };
  Outcome outcome = Outcome::refused;
  HttpResponse response;  // the last answer
  // Of a refusal whose answers were successes never proven this write's (or
  // whose read back failed): why, for the user; none when the service
  // refused (its answer says why).
  std::optional<std::string> unproven;
};

inline constexpr int kProvenPutTries = 3;

// Sends the PUT until an answer proves it stored (at most kProvenPutTries
// times), as described above. Raises what `send` and `readBack` raise.
ProvenPut putProven(const ProvenPutRequest& request);

}  // namespace corvane
