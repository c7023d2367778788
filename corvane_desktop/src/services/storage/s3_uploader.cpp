/*
 * Signs and sends S3 requests and turns their answers into results. An operation describes its
 * request as a Call, and send() signs it and passes it to the transport. Small writes go through
 * putProven(); larger ones through uploadInParts(), which starts an upload, sends its parts in
 * order and completes it with the list of their ETags. Object reads and listings turn a
 * TransportError into a failed result, while writes and deletes let it through. Settings are fixed
 * in the constructor, so calls share no changing state here.
 */
#include "services/storage/s3_uploader.h"

#include <algorithm>

#include "services/storage/http_date.h"
#include "services/storage/listing_pages.h"
#include "services/storage/proven_put.h"
#include "services/storage/sigv4_signer.h"
#include "services/storage/storage_log.h"
#include "services/storage/xml_text.h"

namespace corvane {

S3Uploader::S3Uploader(S3Settings settings, std::shared_ptr<HttpTransport> transport, S3UploaderOptions options)
    : settings_(std::move(settings)), transport_(std::move(transport)), options_(std::move(options)) {
  while (!settings_.endpoint.empty() && settings_.endpoint.back() == '/') settings_.endpoint.pop_back();
  UrlParts parts = parseUrl(settings_.endpoint);
  host_ = parts.host;
  // A colon within the host marks an IPv6 address, which needs brackets to keep it apart from the
  // port: "::1" with port 9000 becomes "[::1]:9000". A negative port means the endpoint names
  // none.
  endpointRoot_ = parts.scheme + "://" + (parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host) +
                  (parts.port >= 0 ? ":" + std::to_string(parts.port) : "");
  // Kept decoded because send() encodes the whole path: an endpoint path holding "%20" would
  // otherwise go out as "%2520".
  basePath_ = percentDecode(parts.path);
  if (settings_.bucket.empty()) throw InvalidArgumentError("bucket", "must not be empty");
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  // A part size of 0 would make each part empty, and the loop in uploadInParts() would never get
  // past the first byte.
  options_.partSize = std::max<std::uint64_t>(options_.partSize, 1);
}

std::string S3Uploader::describe() const {
  return "S3 " + settings_.endpoint + "/" + settings_.bucket + " (region " + settings_.region + ", access key " +
         settings_.accessKey + ")";
}

std::string S3Uploader::objectPath(const std::string& key) const { return "/" + settings_.bucket + "/" + key; }

// Signature and request are built from the same path, query, date and payload hash. The server
// computes the signature again from what it receives, so a value changed on one side alone makes
// it refuse the request.
HttpResponse S3Uploader::send(const Call& call) {
  const std::string fullPath = basePath_ + call.path;
  const std::string date = amzDate(options_.clock());
  const std::string payloadHash = sha256Hex(call.body);

  SigV4Input input;
  input.method = call.method;
  input.path = fullPath;
  input.query = call.query;
  input.headers = {{"host", host_}, {"x-amz-date", date}, {"x-amz-content-sha256", payloadHash}};
  // Signed only when it is also sent; this condition must stay the same as the one that adds the
  // header to the request below.
  if (call.withContentType) input.headers.emplace_back("content-type", call.contentType);
  input.payloadHash = payloadHash;
  input.amzDate = date;
  input.region = settings_.region;
  input.service = "s3";
  input.accessKey = settings_.accessKey;
  input.secretKey = settings_.secretKey;
  SigV4Result signature = signV4(input);
  // Wipes this call's copy of the secret as soon as the signature exists; settings_ keeps its own
  // for the next request.
  secureZero(input.secretKey.data(), input.secretKey.size());

  HttpRequest request;
  request.method = call.method;
  request.url = endpointRoot_ + uriEncode(fullPath, true);
  if (!call.query.empty()) request.url += "?" + buildQuery(call.query);
  // The Host header goes out exactly as signed: the host name without port.
  request.headers = {{"Host", host_},
                     {"X-Amz-Date", date},
                     {"X-Amz-Content-Sha256", payloadHash},
                     {"Authorization", signature.authorization}};
  if (call.withContentType) request.headers.emplace_back("Content-Type", call.contentType);
  // Range and If-None-Match travel here. Signature Version 4 asks only for the host and the
  // x-amz-* headers to be signed, so these are accepted without being covered.
  for (const auto& header : call.unsignedHeaders) request.headers.push_back(header);
  // The request owns a copy of the body, so a 16 MiB part takes about 32 MiB while it is being
  // sent.
  request.body.assign(call.body.begin(), call.body.end());
  request.maxBodyBytes = call.maxReplyBytes;
  // A server trickling its answer (a few bytes a second) ends the request.
  request.lowSpeedBytesPerSecond = kStorageLowestBytesPerSecond;
  return transport_->send(request);
}

// For writes only, because it records the reason as a write failure. Refused reads, deletes and
// aborts are logged without it, so they do not appear as the cause of a failed run.
void S3Uploader::refused(const std::string& what, const HttpResponse& response) {
  const std::string why = refusalText(response);
  logStorage("S3Uploader: " + what + " refused: " + why);
  // The run that words the failure names this cause (storage_log.h).
  noteWriteFailure(why);
}

bool S3Uploader::putObject(const std::string& key, ByteSpan bytes) {
  // With the default threshold, 64 MiB exactly is still one PUT and one byte more is a multipart
  // upload.
  if (bytes.size() > options_.multipartThreshold) {
    SpanSource source(bytes);
    return multipartUpload(key, source);
  }
  const ProvenPut put = putProven({.who = "S3Uploader",
                                   .key = key,
                                   .body = bytes,
                                   .send = [&] { return send({"PUT", objectPath(key), {}, bytes, true}); },
                                   .stored = [](const HttpResponse& r) { return r.ok(); },
                                   .notThisWrite = [bytes](const HttpResponse& r) { return s3AnswerNotOf(r, bytes); },
                                   .readBack = [&] { return readObject(key); }});
  if (put.outcome == ProvenPut::Outcome::stored) return true;
  unproven(put, "PUT of '" + key + "'");
  return false;
}

void S3Uploader::unproven(const ProvenPut& put, const std::string& what) {
  // Without an unproven text the service gave a plain refusal, and its response holds the reason.
  if (!put.unproven) {
    refused(what, put.response);
    return;
  }
  // Logged by putProven; the run that words the failure names it.
  noteWriteFailure(*put.unproven);
}

bool S3Uploader::putObjectStream(const std::string& key, ByteSource& source) {
  if (source.size() > options_.multipartThreshold) return multipartUpload(key, source);
  // Holds the whole object in memory, which the threshold check above keeps to at most
  // multipartThreshold bytes.
  Bytes all = readAll(source);
  return putObject(key, all);
}

S3Uploader::ConditionalPut S3Uploader::putObjectStreamIfAbsent(const std::string& key, ByteSource& source) {
  // The probe covers servers that ignore If-None-Match; the header covers a writer arriving
  // between the probe and the put. It runs before the source is touched, so a caller told "taken"
  // here still has its source unread.
  const ObjectRead probe = readObjectRange(key, 0, 1);
  if (probe.status == ObjectStatus::found) return ConditionalPut::taken;
  // Not knowing counts as a refusal: on a server that ignores the condition, going on could
  // overwrite an existing object.
  if (probe.status == ObjectStatus::failed) {
    logStorage("S3Uploader: cannot tell whether '" + key + "' exists, not storing it: " + probe.detail);
    return ConditionalPut::refused;
  }
  if (source.size() > options_.multipartThreshold) return uploadInParts(key, source, true);
  Bytes all = readAll(source);
  // The call and the span below only point into `all`, which must therefore stay alive and
  // unchanged until putProven() returns.
  Call call("PUT", objectPath(key), {}, all, true);
  call.unsignedHeaders = {{"If-None-Match", "*"}};
  const ByteSpan body(all);
  // Status 412 is the failed condition and 409 a conflict with another request on the same key;
  // both mean that another writer has the key, not that the service refused the write.
  const ProvenPut put = putProven({.who = "S3Uploader",
                                   .key = key,
                                   .body = body,
                                   .send = [&] { return send(call); },
                                   .stored = [](const HttpResponse& r) { return r.ok(); },
                                   .taken = [](const HttpResponse& r) { return r.status == 412 || r.status == 409; },
                                   .notThisWrite = [body](const HttpResponse& r) { return s3AnswerNotOf(r, body); },
                                   .readBack = [&] { return readObject(key); },
                                   .ifAbsent = true});
  if (put.outcome == ProvenPut::Outcome::stored) return ConditionalPut::stored;
  if (put.outcome == ProvenPut::Outcome::taken) return ConditionalPut::taken;
  unproven(put, "PUT of '" + key + "'");
  return ConditionalPut::refused;
}

bool S3Uploader::multipartUpload(const std::string& key, ByteSource& source) {
  return uploadInParts(key, source, false) == ConditionalPut::stored;
}

// Stores the source in parts that become an object only at the completion. 40 MiB with parts of 16
// MiB goes up as 16, 16 and 8. Once there is an upload id, a refused part, an error while parts
// are sent or a refused completion aborts the upload, so that its parts do not stay behind.
S3Uploader::ConditionalPut S3Uploader::uploadInParts(const std::string& key, ByteSource& source, bool ifAbsent) {
  const std::string path = objectPath(key);
  HttpResponse started = send({"POST", path, {{"uploads", ""}}, {}, true});
  auto uploadId = started.ok() ? xmlFirstElementText(toString(started.body), "UploadId") : std::nullopt;
  // Success without an id is a refusal too, as parts could not be addressed. Nothing is aborted,
  // since no upload is known.
  if (!uploadId || uploadId->empty()) {
    refused("start of the multipart upload of '" + key + "'", started);
    return ConditionalPut::refused;
  }
  // Swallows its own failures: it also runs inside the catch block below, where a second exception
  // would replace the one that explains the failed upload.
  auto abort = [&] {
    try {
      HttpResponse aborted = send({"DELETE", path, {{"uploadId", *uploadId}}, {}, false});
      if (!aborted.ok()) {
        logStorage("S3Uploader: abort of the multipart upload of '" + key + "' answered status " +
                   std::to_string(aborted.status));
      }
    } catch (const std::exception& e) {
      logStorage("S3Uploader: abort of the multipart upload of '" + key + "' failed: " + e.what());
    }
  };

  std::string manifest = "<CompleteMultipartUpload>";
  try {
    const std::uint64_t total = source.size();
    std::uint64_t sent = 0;
    Bytes part;
    // The first pass runs even for an empty source, because a completion has to list at least one
    // part. Numbers rise from 1, the order in which the completion must name them.
    for (int number = 1; sent < total || number == 1; ++number) {
      part.resize(static_cast<std::size_t>(std::min(options_.partSize, total - sent)));
      std::size_t filled = 0;
      // A source may return fewer bytes than asked for. Sending such a short piece as a part could
      // fall below the minimum size S3 sets for all parts but the last.
      while (filled < part.size()) {
        std::size_t n = source.read(part.data() + filled, part.size() - filled);
        if (n == 0) throw StateError("Byte stream ended after " + std::to_string(sent + filled) + " of its announced " +
                                     std::to_string(total) + " bytes");
        filled += n;
      }
      HttpResponse response =
          send({"PUT", path, {{"partNumber", std::to_string(number)}, {"uploadId", *uploadId}}, part, false});
      auto etag = response.header("etag");
      // A part accepted without an ETag is of no use, since the completion has to name each part
      // by its ETag.
      if (!response.ok() || !etag) {
        refused("part " + std::to_string(number) + " of '" + key + "'", response);
        abort();
        return ConditionalPut::refused;
      }
      manifest += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" + xmlEscape(*etag) +
                  "</ETag></Part>";
      sent += part.size();
      if (total == 0) break;
    }
    // Asks for one byte past the announced length. Without this, a source that grew would be
    // completed as a shortened object and reported as stored.
    std::uint8_t extra;
    if (source.read(&extra, 1) != 0) throw StateError("Byte stream is longer than its announced length");
  } catch (...) {
    // Reached by errors of the source and of the transport alike; the caller gets the original
    // exception after the abort.
    abort();
    throw;
  }
  manifest += "</CompleteMultipartUpload>";
  Call complete("POST", path, {{"uploadId", *uploadId}},
                ByteSpan(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()), true);
  complete.contentType = "application/xml";
  // The condition belongs on the completion, because the object comes into being only there; the
  // start and the parts do not touch an existing object.
  if (ifAbsent) complete.unsignedHeaders = {{"If-None-Match", "*"}};
  HttpResponse done = send(complete);
  // S3 may answer 200 and still report a failure in the body. The result
  // names the object it completed: another completion's answer (a replaying
  // proxy) names another key, and this upload is not known to be stored.
  if (done.ok() && toString(done.body).find("<Error>") == std::string::npos) {
    const std::optional<std::string> completed = xmlFirstElementText(toString(done.body), "Key");
    // An answer without a Key element is accepted; only one that names a different key is turned
    // down.
    if (!completed || *completed == key) return ConditionalPut::stored;
    const std::string why = "the answer to the completion of the multipart upload of '" + key +
                            "' names another object ('" + serverLine(*completed) + "')";
    logStorage("S3Uploader: " + why);
    noteWriteFailure(why);
    abort();
    return ConditionalPut::refused;
  }
  // Losing the key to another writer is an expected outcome of a conditional upload, so it is not
  // noted as a write failure. Without the condition, the same statuses are ordinary refusals.
  const bool taken = ifAbsent && (done.status == 412 || done.status == 409);
  if (!taken) refused("completion of the multipart upload of '" + key + "'", done);
  abort();
  return taken ? ConditionalPut::taken : ConditionalPut::refused;
}

// Walks the listing of unfinished uploads page by page and aborts the old ones as it goes, so a
// refusal on a later page still returns the count reached so far. The limit of 1000 pages ends a
// listing whose markers never lead to a last page.
int S3Uploader::abortUploadsStartedBefore(const std::string& prefix, SystemTime startedBefore) {
  int aborted = 0;
  QueryParams query{{"uploads", ""}, {"prefix", prefix}};
  for (int page = 0; page < 1000; ++page) {
    HttpResponse response = send({"GET", "/" + settings_.bucket, query, {}, false});
    if (!response.ok()) {
      logStorage("S3Uploader: listing unfinished uploads under '" + prefix + "' answered status " +
                 std::to_string(response.status) + "; none aborted");
      return aborted;
    }
    const std::string xml = toString(response.body);
    for (const std::string& upload : xmlElementTexts(xml, "Upload")) {
      const auto key = xmlFirstElementText(upload, "Key");
      const auto uploadId = xmlFirstElementText(upload, "UploadId");
      const auto initiated = xmlFirstElementText(upload, "Initiated");
      SystemTime started{};
      // An upload whose start time is absent or unreadable is left alone, as it may still be
      // running. So is one started exactly at `startedBefore`: only strictly older ones are
      // aborted.
      if (!key || !uploadId || !initiated || !parseIsoString(*initiated, started) || started >= startedBefore) {
        continue;
      }
      // The listed key is already the full key in the bucket, so no prefix is added. An abort that
      // is refused is logged and the loop goes on to the next upload.
      HttpResponse done = send({"DELETE", objectPath(*key), {{"uploadId", *uploadId}}, {}, false});
      if (done.ok()) {
        ++aborted;
        logStorage("S3Uploader: aborted the unfinished upload of '" + *key + "' started " + *initiated);
      } else {
        logStorage("S3Uploader: abort of the unfinished upload of '" + *key + "' answered status " +
                   std::to_string(done.status));
      }
    }
    if (xmlFirstElementText(xml, "IsTruncated").value_or("false") != "true") break;
    // Both markers are needed, because one key can have several unfinished uploads and a page may
    // end between them.
    query = {{"uploads", ""},
             {"prefix", prefix},
             {"key-marker", xmlFirstElementText(xml, "NextKeyMarker").value_or("")},
             {"upload-id-marker", xmlFirstElementText(xml, "NextUploadIdMarker").value_or("")}};
  }
  return aborted;
}

ObjectRead S3Uploader::readObject(const std::string& key) {
  try {
    Call call("GET", objectPath(key));
    // 0 lifts the reply cap, which is meant for short service answers and would otherwise cut off
    // large objects.
    call.maxReplyBytes = 0;
    return objectFromResponse(send(call));
  } catch (const TransportError& e) {
    // The exception is kept beside its text, so a caller can still raise the original. Errors
    // other than TransportError pass through.
    return ObjectRead::failed(e.message(), std::current_exception());
  }
}

std::optional<std::string> S3Uploader::objectVersion(const std::string& key) {
  try {
    const HttpResponse response = send({"HEAD", objectPath(key)});
    // A 404 is the ordinary answer for an absent object and is not logged; other statuses are.
    if (response.status != 200 && response.status != 404) {
      logStorage("S3Uploader: HEAD of '" + key + "' refused: " + refusalText(response));
    }
    return versionFromHead(response);
  } catch (const std::exception& e) {
    logStorage("S3Uploader: HEAD of '" + key + "' failed: " + e.what());
    return std::nullopt;
  }
}

ObjectRead S3Uploader::readObjectRange(const std::string& key, std::int64_t offset, std::int64_t length) {
  // An empty range is answered without a request, so "found" here does not show that the object
  // exists.
  if (length < 1) return ObjectRead::found({});
  if (offset < 0) return ObjectRead::absent();
  // Both ends of an HTTP range are inclusive: offset 100 and length 50 ask for "bytes=100-149".
  const std::string range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
  try {
    Call call("GET", objectPath(key));
    call.unsignedHeaders = {{"Range", range}};
    call.maxReplyBytes = 0;
    return rangeFromResponse(send(call), offset, length);
  } catch (const TransportError& e) {
    return ObjectRead::failed(e.message(), std::current_exception());
  }
}

ObjectStart S3Uploader::readObjectStart(const std::string& key, std::int64_t maxBytes) {
  if (maxBytes < 1) return {ObjectRead::found({}), false};
  try {
    Call call("GET", objectPath(key));
    call.unsignedHeaders = {{"Range", "bytes=0-" + std::to_string(maxBytes - 1)}};
    call.maxReplyBytes = 0;
    const HttpResponse response = send(call);
    // A range from byte 0 is unsatisfiable only when the object has no bytes. The second GET,
    // without a range, decides the result, so an object removed in between is reported as that
    // read finds it.
    if (response.status == 416) return {readObject(key), true};
    return startFromResponse(response, maxBytes);
  } catch (const TransportError& e) {
    return {ObjectRead::failed(e.message(), std::current_exception()), false};
  }
}

std::optional<Bytes> S3Uploader::getObject(const std::string& key) {
  return bytesOrAbsent(readObject(key), "S3Uploader: GET of '" + key + "'");
}

std::optional<Bytes> S3Uploader::getObjectRange(const std::string& key, std::int64_t offset, std::int64_t length) {
  if (length < 1) return Bytes{};
  return bytesOrAbsent(readObjectRange(key, offset, length), "S3Uploader: ranged GET of '" + key + "'");
}

// S3 also answers success for a key that does not exist, so true means the key is gone, not that
// something was removed. Transport errors are raised.
bool S3Uploader::deleteObject(const std::string& key) {
  HttpResponse response = send({"DELETE", objectPath(key), {}, {}, false});
  if (response.ok()) return true;
  logStorage("S3Uploader: DELETE of '" + key + "' refused: " + refusalText(response));
  return false;
}

// Collects pages until one says it is the last. A page that fails any check fails the whole
// listing, so a caller never takes part of the keys for all of them.
KeyListing S3Uploader::listObjectsChecked(const std::string& prefix) {
  ListingPages pages(describe(), prefix);
  std::optional<std::string> token;
  for (;;) {
    QueryParams query = {{"prefix", prefix}, {"list-type", "2"}};
    if (options_.listPageSize > 0) query.emplace_back("max-keys", std::to_string(options_.listPageSize));
    if (token) query.emplace_back("continuation-token", *token);
    HttpResponse response;
    // Both a lost connection and a page above the reply cap become a failed listing that keeps its
    // exception; other errors pass through.
    try {
      response = send({"GET", "/" + settings_.bucket, query, {}, false});
    } catch (const TransportError& e) {
      return pages.fail(e.message(), std::current_exception());
    } catch (const ReplyTooLargeError& e) {
      return pages.fail(replyTooLargeText(describe(), e), std::current_exception());
    }
    if (response.status != 200) return pages.fail(refusalText(response));
    const std::string body = toString(response.body);
    // A server that answers 200 with a page of its own to everything would
    // otherwise pass for an empty bucket that takes every write.
    if (body.find("<ListBucketResult") == std::string::npos) {
      return pages.fail(notTheServiceText(describe(), "S3-compatible storage", response, "ListBucketResult"));
    }
    // A page cut short between two entries parses, and says "not truncated"
    // (S3) or names no next marker (Azure) as a last page does: taken as
    // whole, it hides every key after the cut.
    if (auto cut = unendedListingText(describe(), body, "ListBucketResult")) return pages.fail(std::move(*cut));
    // Each page names the prefix it lists and every key it holds begins
    // with it: the answer to another listing is refused, not taken for this one.
    if (auto wrong = pages.addPage(xmlElementTexts(body, "Key"), xmlFirstElementText(body, "Prefix"))) {
      return pages.fail(std::move(*wrong));
    }
    // A page without the element counts as the last one.
    if (xmlFirstElementText(body, "IsTruncated").value_or("false") != "true") return pages.finish();
    // On the first page `token` is still empty, so any non-empty token counts as new; later ones
    // must differ from the token just used.
    auto next = xmlFirstElementText(body, "NextContinuationToken");
    // A truncated page without a fresh token would repeat forever.
    if (!next || next->empty() || next == token) {
      return pages.fail("truncated listing without a new continuation token");
    }
    // So would tokens that go round (A, B, A, ...) or pages that never hold a key.
    if (auto endless = pages.checkNext(*next, "continuation token")) return pages.fail(std::move(*endless));
    token = std::move(next);
  }
}

// A failed listing comes back as no keys, just like an empty bucket. Code that deletes or decides
// by what is absent needs listObjectsChecked(), which tells the two apart.
std::vector<std::string> S3Uploader::listObjects(const std::string& prefix) {
  KeyListing listing = listObjectsChecked(prefix);
  if (listing.complete) return std::move(listing.keys);
  logStorage("S3Uploader: listing of '" + prefix + "' failed, reporting no keys: " + listing.detail);
  return {};
}

}  // namespace corvane
