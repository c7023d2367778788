#pragma once
// AzureBlobUploader: a small client of the Azure Blob service REST interface
// (service version "2021-04-10") that authorises every request with Shared
// Key. Objects are block blobs "<base>/<container>/<prefix>/<key>"; the base
// address is the account's Blob endpoint ("https://<account>.blob.core.
// windows.net") unless one is given (the local emulator's
// "http://127.0.0.1:<port>/devstoreaccount1").
//
// Answers: refusals of the service are results (false, absent, an
// incomplete listing); transport failures that outlast the transport's
// retries raise from writes and are reported as failed reads. A shared key
// that is not valid base64 fails every request with InvalidArgumentError
// before anything is sent. Blobs larger than `blockThreshold` go up as
// blocks of `blockSize` and one block list. Every upload (a blob, a block,
// the block list) carries the Content-MD5 of its body, so the service
// refuses a body damaged on the way instead of storing it as it arrived;
// such a refusal (400 Md5Mismatch, or Azurite's 400 InvalidOperation saying
// the MD5 or the length did not match) is sent again, up to four tries in all.
// A blob PUT counts as stored only when its answer's Content-MD5 is that of
// the body sent, or the blob reads back as sent (proven_put.h); a block's or
// a block list's answer that names other bytes is refused.
// A listing answered with success but not with the service's listing
// document fails, naming the server as not Azure Blob storage.
//
// Immutable: requests may run in parallel from any thread. The shared key is
// decoded only to sign and never sent, logged or shown.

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

struct AzureBlobSettings {
  std::string account;
  std::string container;
  std::string accessKey;  // base64 shared key
  std::optional<std::string> prefix;
  std::string baseAddress;  // empty: the account's public Blob endpoint
};

struct AzureBlobUploaderOptions {
  int listPageSize = 0;  // "maxresults"; 0 = the service's default
  std::uint64_t blockThreshold = 64ull * 1024 * 1024;
  std::uint64_t blockSize = 16ull * 1024 * 1024;
  std::function<SystemTime()> clock;  // the signing time; default: now
};

class AzureBlobUploader {
 public:
  static constexpr const char* kServiceVersion = "2021-04-10";

  explicit AzureBlobUploader(AzureBlobSettings settings,
                             std::shared_ptr<HttpTransport> transport = defaultHttpTransport(),
                             AzureBlobUploaderOptions options = {});

  bool putObject(const std::string& key, ByteSpan bytes);
  bool putObjectStream(const std::string& key, ByteSource& source);
  // Stores the source only when no blob of the key exists (If-None-Match: *
  // on the put or on the commit of the block list; 409 or 412 means another
  // writer's blob is there). Raises as putObjectStream().
  enum class ConditionalPut { stored, taken, refused };
  ConditionalPut putObjectStreamIfAbsent(const std::string& key, ByteSource& source);
  std::optional<Bytes> getObject(const std::string& key);
  std::optional<Bytes> getObjectRange(const std::string& key, std::int64_t offset, std::int64_t length);
  bool deleteObject(const std::string& key);
  // Blob names (prefix included) beginning with the prefix + `prefix`.
  std::vector<std::string> listObjects(const std::string& prefix);

  ObjectRead readObject(const std::string& key);
  ObjectRead readObjectRange(const std::string& key, std::int64_t offset, std::int64_t length);
  // The blob's first `maxBytes` bytes (all of it when shorter) with one
  // ranged GET (startFromResponse); an empty blob, which no range fits, is
  // read whole.
  ObjectStart readObjectStart(const std::string& key, std::int64_t maxBytes);
  // The object's version from a HEAD of it (versionFromHead); none when it
  // is not there or the request fails (logged).
  std::optional<std::string> objectVersion(const std::string& key);
  KeyListing listObjectsChecked(const std::string& prefix);

  // The normalised prefix (no leading or trailing "/"), empty when none.
  const std::string& prefix() const { return prefix_; }
  const std::string& baseAddress() const { return base_; }
  std::uint64_t blockThreshold() const { return options_.blockThreshold; }
  // "Azure Blob <base>/<container>"; never the key.
  std::string describe() const;

 private:
  struct Call {
    Call(std::string m, std::string b, QueryParams q = {}, ByteSpan bytes = {}, HttpHeaders h = {}, bool typed = false,
         std::string type = "application/octet-stream")
        : method(std::move(m)), blob(std::move(b)), query(std::move(q)), body(bytes), signedHeaders(std::move(h)),
          withContentType(typed), contentType(std::move(type)) {}
    std::string method;
    std::string blob;  // plain blob name; empty for the container itself
    QueryParams query;
    ByteSpan body;
    HttpHeaders signedHeaders;  // besides date, version, length and type
    bool withContentType;
    std::string contentType;
    // The reply's cap in memory: an object's own bytes (reads) are not
    // capped here, every other reply is (object_read.h).
    std::uint64_t maxReplyBytes = kStorageReplyCap;
  };
  // sendOnce(), with an upload the service refused as damaged on the way
  // (400 Md5Mismatch) sent again, like any other transient fault.
  HttpResponse send(const Call& call);
  // refused() for a PUT the service refused; for one whose answers were
  // never proven this write's, notes that reason (putProven logged it).
  void unproven(const ProvenPut& put, const std::string& what);
  HttpResponse sendOnce(const Call& call);
  // Logs a refused upload request with the service's reason and notes that
  // reason for the caller that words the failure.
  void refused(const std::string& what, const HttpResponse& response);
  std::string blobName(const std::string& key) const;
  bool uploadInBlocks(const std::string& key, ByteSource& source);
  ConditionalPut commitBlocks(const std::string& key, ByteSource& source, bool ifAbsent);

  AzureBlobSettings settings_;
  std::string base_;      // scheme://host[:port][/path], no trailing "/"
  std::string basePath_;  // the path part of base_, as sent
  std::string prefix_;
  std::shared_ptr<HttpTransport> transport_;
  AzureBlobUploaderOptions options_;
};

}  // namespace corvane
