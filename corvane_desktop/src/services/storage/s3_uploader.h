#pragma once
// S3Uploader: a small client of the S3 REST interface (path-style addresses
// "<endpoint>/<bucket>/<key>") that signs every request with Signature
// Version 4 for service "s3". It serves the S3-compatible destinations and
// the built-in cloud bucket.
//
// Answers: refusals of the service are results (false, absent, an
// incomplete listing); a single PUT counts as stored only when its answer's
// ETag is the MD5 of the body sent, or the object reads back as sent
// (proven_put.h); a multipart completion only when its answer names the
// object; transport failures that outlast the transport's
// retries raise TransportError from writes and are reported as failed reads.
// Objects larger than `multipartThreshold` go up as a multipart upload in
// parts of `partSize`, so no single request grows without bound and a
// streamed object is never held in memory whole. A listing answered with
// success but not with a bucket listing fails, naming the server as not
// S3-compatible storage (a captive portal or another kind of server).
//
// Immutable after construction: any number of threads may send through one
// uploader at once. The secret key is used only to derive signing keys; it is
// never sent, logged or shown (describe() leaves it out).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/time_format.h"
#include "net/byte_source.h"
#include "net/http_transport.h"
#include "net/url.h"
#include "services/storage/object_read.h"

namespace corvane {

struct ProvenPut;

struct S3Settings {
  std::string accessKey;
  std::string secretKey;
  std::string endpoint;  // scheme, host, optional port; a trailing "/" is dropped
  std::string region;
  std::string bucket;
};

struct S3UploaderOptions {
  int listPageSize = 0;  // "max-keys" of each listing page; 0 = the service's default
  std::uint64_t multipartThreshold = 64ull * 1024 * 1024;
  std::uint64_t partSize = 16ull * 1024 * 1024;  // at least 5 MiB on real S3
  std::function<SystemTime()> clock;             // the signing time; default: now
};

class S3Uploader {
 public:
  explicit S3Uploader(S3Settings settings, std::shared_ptr<HttpTransport> transport = defaultHttpTransport(),
                      S3UploaderOptions options = {});

  bool putObject(const std::string& key, ByteSpan bytes);
  // Streams the source: one PUT up to the threshold, a multipart upload above
  // it. An error of the source raises it after any started upload is aborted.
  bool putObjectStream(const std::string& key, ByteSource& source);
  // Stores the source only when no object of the key exists: checked just
  // before, and the put (or the multipart completion) carries
  // If-None-Match: *, which servers that honour it answer 412 (or 409) when
  // another writer got there first. Raises as putObjectStream().
  enum class ConditionalPut { stored, taken, refused };
  ConditionalPut putObjectStreamIfAbsent(const std::string& key, ByteSource& source);
  // Aborts the multipart uploads under `prefix` that were started before
  // `startedBefore` and never completed (their parts are billed storage that
  // no listing shows). Returns how many were aborted; a server that does not
  // list uploads (501) or refuses gives 0, logged. Raises TransportError as
  // writes do.
  int abortUploadsStartedBefore(const std::string& prefix, SystemTime startedBefore);
  std::optional<Bytes> getObject(const std::string& key);
  std::optional<Bytes> getObjectRange(const std::string& key, std::int64_t offset, std::int64_t length);
  bool deleteObject(const std::string& key);
  std::vector<std::string> listObjects(const std::string& prefix);

  ObjectRead readObject(const std::string& key);
  ObjectRead readObjectRange(const std::string& key, std::int64_t offset, std::int64_t length);
  // The object's first `maxBytes` bytes (all of it when shorter) with one
  // ranged GET (startFromResponse); an empty object, which no range fits,
  // is read whole.
  ObjectStart readObjectStart(const std::string& key, std::int64_t maxBytes);
  // The object's version from a HEAD of it (versionFromHead); none when it
  // is not there or the request fails (logged).
  std::optional<std::string> objectVersion(const std::string& key);
  KeyListing listObjectsChecked(const std::string& prefix);

  const std::string& endpoint() const { return settings_.endpoint; }
  const std::string& bucket() const { return settings_.bucket; }
  const std::string& region() const { return settings_.region; }
  const std::string& accessKey() const { return settings_.accessKey; }
  std::uint64_t multipartThreshold() const { return options_.multipartThreshold; }
  // "S3 <endpoint>/<bucket> (region r, access key AKIA...)"; never the secret.
  std::string describe() const;

  // The plain-text request path of an object: "/" + bucket + "/" + key.
  std::string objectPath(const std::string& key) const;

 private:
  struct Call {
    Call(std::string m, std::string p, QueryParams q = {}, ByteSpan b = {}, bool typed = false)
        : method(std::move(m)), path(std::move(p)), query(std::move(q)), body(b), withContentType(typed) {}
    std::string method;
    std::string path;  // plain text, without the endpoint's own path
    QueryParams query;
    ByteSpan body;
    bool withContentType = false;
    std::string contentType = "application/octet-stream";
    HttpHeaders unsignedHeaders;
    // The reply's cap in memory: an object's own bytes (reads) are not
    // capped here, every other reply is (object_read.h).
    std::uint64_t maxReplyBytes = kStorageReplyCap;
  };
  HttpResponse send(const Call& call);
  // Logs a refused upload request with the service's reason and notes that
  // reason for the caller that words the failure.
  void refused(const std::string& what, const HttpResponse& response);
  // refused() for a PUT the service refused; for one whose answers were
  // never proven this write's, notes that reason (putProven logged it).
  void unproven(const ProvenPut& put, const std::string& what);
  bool multipartUpload(const std::string& key, ByteSource& source);
  ConditionalPut uploadInParts(const std::string& key, ByteSource& source, bool ifAbsent);

  S3Settings settings_;
  std::string basePath_;  // plain path of the endpoint itself, usually ""
  std::string endpointRoot_;  // scheme://host[:port]
  std::string host_;
  std::shared_ptr<HttpTransport> transport_;
  S3UploaderOptions options_;
};

}  // namespace corvane
