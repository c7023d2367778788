#include "services/storage/azure_blob_uploader.h"

#include <algorithm>
#include <cstdio>

#include "common/base64.h"
#include "services/storage/hmac.h"
#include "services/storage/http_date.h"
#include "services/storage/key_prefix.h"
#include "services/storage/listing_pages.h"
#include "services/storage/proven_put.h"
#include "services/storage/shared_key_signer.h"
#include "services/storage/storage_log.h"
#include "services/storage/xml_text.h"

namespace corvane {

AzureBlobUploader::AzureBlobUploader(AzureBlobSettings settings, std::shared_ptr<HttpTransport> transport,
                                     AzureBlobUploaderOptions options)
    : settings_(std::move(settings)), transport_(std::move(transport)), options_(std::move(options)) {
  base_ = settings_.baseAddress.empty() ? "https://" + settings_.account + ".blob.core.windows.net"
                                        : settings_.baseAddress;
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  basePath_ = parseUrl(base_).path;
  prefix_ = normalisePrefix(settings_.prefix).value_or("");
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  options_.blockSize = std::max<std::uint64_t>(options_.blockSize, 1);
}

std::string AzureBlobUploader::describe() const { return "Azure Blob " + base_ + "/" + settings_.container; }

std::string AzureBlobUploader::blobName(const std::string& key) const {
  return prefix_.empty() ? key : prefix_ + "/" + key;
}

HttpResponse AzureBlobUploader::sendOnce(const Call& call) {
  std::optional<Bytes> key = tryBase64Decode(settings_.accessKey);
  if (!key) throw InvalidArgumentError("accessKey", "the Azure shared key is not valid base64");

  const std::string path = basePath_ + "/" + uriEncode(settings_.container) +
                           (call.blob.empty() ? std::string() : "/" + uriEncode(call.blob, true));
  SharedKeyInput input;
  input.method = call.method;
  input.account = settings_.account;
  input.path = path;
  input.query = call.query;
  input.headers = {{"x-ms-date", rfc1123Date(options_.clock())}, {"x-ms-version", kServiceVersion}};
  for (const auto& header : call.signedHeaders) input.headers.push_back(header);
  // The transport always sends the body's length; it signs as empty when 0.
  const bool hasBody = call.method == "PUT" || !call.body.empty();
  if (hasBody) input.headers.emplace_back("content-length", std::to_string(call.body.size()));
  // Every upload carries its body's MD5: the service checks it and refuses
  // a body damaged on the way instead of storing it as it arrived.
  if (call.method == "PUT") input.headers.emplace_back("content-md5", contentMd5(call.body));
  if (call.withContentType) input.headers.emplace_back("content-type", call.contentType);
  SharedKeyResult signature = signSharedKey(input, *key);
  secureZero(*key);

  HttpRequest request;
  request.method = call.method;
  request.url = base_.substr(0, base_.size() - basePath_.size()) + path;
  if (!call.query.empty()) request.url += "?" + buildQuery(call.query);
  for (const auto& [name, value] : input.headers) {
    if (name != "content-length") request.headers.emplace_back(name, value);
  }
  request.headers.emplace_back("Authorization", signature.authorization);
  request.body.assign(call.body.begin(), call.body.end());
  request.maxBodyBytes = call.maxReplyBytes;
  // A server trickling its answer (a few bytes a second) ends the request.
  request.lowSpeedBytesPerSecond = kStorageLowestBytesPerSecond;
  return transport_->send(request);
}

namespace {

// The service's answer to an upload whose body did not match its
// Content-MD5 or its length: the body was damaged or cut on the way, so the
// same request may well arrive whole on another try. Azure answers
// "Md5Mismatch"; Azurite answers "InvalidOperation" with "Provided
// contentMD5 doesn't match." (or "The size of the request body <n>
// mismatches the content-length <m>." for a body cut short).
bool bodyArrivedDamaged(const HttpResponse& response) {
  if (response.status != 400) return false;
  const std::string code = response.header("x-ms-error-code").value_or("");
  const std::string body = toString(response.body);
  if (code == "Md5Mismatch" || body.find("<Code>Md5Mismatch</Code>") != std::string::npos) return true;
  if (code != "InvalidOperation" && body.find("<Code>InvalidOperation</Code>") == std::string::npos) return false;
  return body.find("contentMD5 doesn't match") != std::string::npos ||
         body.find("mismatches the content-length") != std::string::npos;
}

constexpr int kUploadTries = 4;

// The service's success for an upload it stored.
bool storedAnswer(const HttpResponse& response) { return response.status == 201 || response.status == 200; }

}  // namespace

HttpResponse AzureBlobUploader::send(const Call& call) {
  for (int attempt = 1;; ++attempt) {
    HttpResponse response = sendOnce(call);
    if (call.method != "PUT" || attempt >= kUploadTries || !bodyArrivedDamaged(response)) return response;
    logStorage("AzureBlobUploader: PUT of '" + call.blob + "' arrived damaged (" + refusalText(response) +
               "); sending it again (try " + std::to_string(attempt + 1) + " of " + std::to_string(kUploadTries) +
               ")");
  }
}

void AzureBlobUploader::refused(const std::string& what, const HttpResponse& response) {
  const std::string why = refusalText(response);
  logStorage("AzureBlobUploader: " + what + " refused: " + why);
  // The run that words the failure names this cause (storage_log.h).
  noteWriteFailure(why);
}

bool AzureBlobUploader::putObject(const std::string& key, ByteSpan bytes) {
  if (bytes.size() > options_.blockThreshold) {
    SpanSource source(bytes);
    return uploadInBlocks(key, source);
  }
  const ProvenPut put =
      putProven({.who = "AzureBlobUploader",
                 .key = key,
                 .body = bytes,
                 .send = [&] { return send({"PUT", blobName(key), {}, bytes, {{"x-ms-blob-type", "BlockBlob"}}, true}); },
                 .stored = storedAnswer,
                 .notThisWrite = [bytes](const HttpResponse& r) { return azureAnswerNotOf(r, bytes); },
                 .readBack = [&] { return readObject(key); }});
  if (put.outcome == ProvenPut::Outcome::stored) return true;
  unproven(put, "PUT of '" + key + "'");
  return false;
}

void AzureBlobUploader::unproven(const ProvenPut& put, const std::string& what) {
  if (!put.unproven) {
    refused(what, put.response);
    return;
  }
  // Logged by putProven; the run that words the failure names it.
  noteWriteFailure(*put.unproven);
}

bool AzureBlobUploader::putObjectStream(const std::string& key, ByteSource& source) {
  if (source.size() > options_.blockThreshold) return uploadInBlocks(key, source);
  Bytes all = readAll(source);
  return putObject(key, all);
}

AzureBlobUploader::ConditionalPut AzureBlobUploader::putObjectStreamIfAbsent(const std::string& key,
                                                                             ByteSource& source) {
  if (source.size() > options_.blockThreshold) return commitBlocks(key, source, true);
  Bytes all = readAll(source);
  const ByteSpan body(all);
  const ProvenPut put = putProven(
      {.who = "AzureBlobUploader",
       .key = key,
       .body = body,
       .send =
           [&] {
             return send({"PUT", blobName(key), {}, body, {{"x-ms-blob-type", "BlockBlob"}, {"if-none-match", "*"}},
                          true});
           },
       .stored = storedAnswer,
       .taken = [](const HttpResponse& r) { return r.status == 409 || r.status == 412; },
       .notThisWrite = [body](const HttpResponse& r) { return azureAnswerNotOf(r, body); },
       .readBack = [&] { return readObject(key); },
       .ifAbsent = true});
  if (put.outcome == ProvenPut::Outcome::stored) return ConditionalPut::stored;
  if (put.outcome == ProvenPut::Outcome::taken) return ConditionalPut::taken;
  unproven(put, "PUT of '" + key + "'");
  return ConditionalPut::refused;
}

bool AzureBlobUploader::uploadInBlocks(const std::string& key, ByteSource& source) {
  return commitBlocks(key, source, false) == ConditionalPut::stored;
}

AzureBlobUploader::ConditionalPut AzureBlobUploader::commitBlocks(const std::string& key, ByteSource& source,
                                                                  bool ifAbsent) {
  // Uncommitted blocks of a failed upload are dropped by the service after a
  // week; the blob itself only changes when the block list is committed.
  const std::string blob = blobName(key);
  const std::uint64_t total = source.size();
  std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  std::uint64_t sent = 0;
  Bytes block;
  for (int number = 0; sent < total; ++number) {
    block.resize(static_cast<std::size_t>(std::min(options_.blockSize, total - sent)));
    std::size_t filled = 0;
    while (filled < block.size()) {
      std::size_t n = source.read(block.data() + filled, block.size() - filled);
      if (n == 0) throw StateError("Byte stream ended after " + std::to_string(sent + filled) + " of its announced " +
                                   std::to_string(total) + " bytes");
      filled += n;
    }
    char name[32];
    std::snprintf(name, sizeof name, "block-%06d", number);  // ids of one blob must have one length
    const std::string id = base64Encode(toBytes(name));
    HttpResponse response = send({"PUT", blob, {{"comp", "block"}, {"blockid", id}}, block, {}, false});
    if (response.status != 201) {
      refused("block " + std::to_string(number) + " of '" + key + "'", response);
      return ConditionalPut::refused;
    }
    // A block's answer names its bytes where the service gives it (Azure
    // does; Azurite does not): another block's answer is no proof of this
    // one. A block never stored fails the commit of the list.
    if (response.header("content-md5")) {
      if (std::optional<std::string> notOurs = azureAnswerNotOf(response, block)) {
        const std::string why = "the answer to block " + std::to_string(number) + " of '" + key +
                                "' is not that block's: " + *notOurs;
        logStorage("AzureBlobUploader: " + why);
        noteWriteFailure(why);
        return ConditionalPut::refused;
      }
    }
    list += "<Latest>" + id + "</Latest>";
    sent += block.size();
  }
  std::uint8_t extra;
  if (source.read(&extra, 1) != 0) throw StateError("Byte stream is longer than its announced length");
  list += "</BlockList>";
  HttpHeaders headers{{"x-ms-blob-content-type", "application/octet-stream"}};
  if (ifAbsent) headers.emplace_back("if-none-match", "*");
  const Bytes listBytes = toBytes(list);
  HttpResponse committed =
      send({"PUT", blob, {{"comp", "blocklist"}}, listBytes, std::move(headers), true, "application/xml"});
  if (storedAnswer(committed)) {
    // The commit's Content-MD5 is that of the list sent. A list of another
    // blob with as many blocks reads alike, so the caller still confirms
    // the object's length before it counts (run_pack_store.h).
    if (committed.header("content-md5")) {
      if (std::optional<std::string> notOurs = azureAnswerNotOf(committed, listBytes)) {
        const std::string why = "the answer to committing the blocks of '" + key + "' is not this commit's: " + *notOurs;
        logStorage("AzureBlobUploader: " + why);
        noteWriteFailure(why);
        return ConditionalPut::refused;
      }
    }
    return ConditionalPut::stored;
  }
  if (ifAbsent && (committed.status == 409 || committed.status == 412)) return ConditionalPut::taken;
  refused("committing the blocks of '" + key + "'", committed);
  return ConditionalPut::refused;
}

ObjectRead AzureBlobUploader::readObject(const std::string& key) {
  try {
    Call call("GET", blobName(key));
    call.maxReplyBytes = 0;
    return objectFromResponse(send(call));
  } catch (const TransportError& e) {
    return ObjectRead::failed(e.message(), std::current_exception());
  }
}

std::optional<std::string> AzureBlobUploader::objectVersion(const std::string& key) {
  try {
    const HttpResponse response = send(Call("HEAD", blobName(key)));
    if (response.status != 200 && response.status != 404) {
      logStorage("AzureBlobUploader: HEAD of '" + key + "' refused: " + refusalText(response));
    }
    return versionFromHead(response);
  } catch (const std::exception& e) {
    logStorage("AzureBlobUploader: HEAD of '" + key + "' failed: " + e.what());
    return std::nullopt;
  }
}

ObjectRead AzureBlobUploader::readObjectRange(const std::string& key, std::int64_t offset, std::int64_t length) {
  if (length < 1) return ObjectRead::found({});
  if (offset < 0) return ObjectRead::absent();
  const std::string range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
  try {
    Call call("GET", blobName(key), {}, {}, {{"range", range}});
    call.maxReplyBytes = 0;
    return rangeFromResponse(send(call), offset, length);
  } catch (const TransportError& e) {
    return ObjectRead::failed(e.message(), std::current_exception());
  }
}

ObjectStart AzureBlobUploader::readObjectStart(const std::string& key, std::int64_t maxBytes) {
  if (maxBytes < 1) return {ObjectRead::found({}), false};
  try {
    Call call("GET", blobName(key), {}, {}, {{"range", "bytes=0-" + std::to_string(maxBytes - 1)}});
    call.maxReplyBytes = 0;
    const HttpResponse response = send(call);
    if (response.status == 416) return {readObject(key), true};
    return startFromResponse(response, maxBytes);
  } catch (const TransportError& e) {
    return {ObjectRead::failed(e.message(), std::current_exception()), false};
  }
}

std::optional<Bytes> AzureBlobUploader::getObject(const std::string& key) {
  return bytesOrAbsent(readObject(key), "AzureBlobUploader: GET of '" + key + "'");
}

std::optional<Bytes> AzureBlobUploader::getObjectRange(const std::string& key, std::int64_t offset,
                                                       std::int64_t length) {
  if (length < 1) return Bytes{};
  return bytesOrAbsent(readObjectRange(key, offset, length), "AzureBlobUploader: ranged GET of '" + key + "'");
}

bool AzureBlobUploader::deleteObject(const std::string& key) {
  HttpResponse response = send({"DELETE", blobName(key), {}, {}, {}, false});
  // A blob that is already gone is what a delete asks for.
  if (response.status == 202 || response.status == 204 || response.status == 404) return true;
  logStorage("AzureBlobUploader: DELETE of '" + key + "' refused: " + refusalText(response));
  return false;
}

KeyListing AzureBlobUploader::listObjectsChecked(const std::string& prefix) {
  std::optional<std::string> marker;
  const std::string fullPrefix = prefix_.empty() ? prefix : prefix_ + "/" + prefix;
  ListingPages pages(describe(), fullPrefix);
  for (;;) {
    QueryParams query = {{"restype", "container"}, {"comp", "list"}, {"prefix", fullPrefix}};
    if (options_.listPageSize > 0) query.emplace_back("maxresults", std::to_string(options_.listPageSize));
    if (marker) query.emplace_back("marker", *marker);
    HttpResponse response;
    try {
      response = send({"GET", "", query, {}, {}, false});
    } catch (const TransportError& e) {
      return pages.fail(e.message(), std::current_exception());
    } catch (const ReplyTooLargeError& e) {
      return pages.fail(replyTooLargeText(describe(), e), std::current_exception());
    }
    if (response.status != 200) return pages.fail(refusalText(response));
    const std::string body = toString(response.body);
    // A server that answers 200 with a page of its own to everything would
    // otherwise pass for an empty container that takes every write.
    if (body.find("<EnumerationResults") == std::string::npos) {
      return pages.fail(notTheServiceText(describe(), "Azure Blob storage", response, "EnumerationResults"));
    }
    // A page cut short between two entries parses, and says "not truncated"
    // (S3) or names no next marker (Azure) as a last page does: taken as
    // whole, it hides every key after the cut.
    if (auto cut = unendedListingText(describe(), body, "EnumerationResults")) return pages.fail(std::move(*cut));
    // Each page names the prefix it lists and every name it holds begins
    // with it: the answer to another listing is refused, not taken for this one.
    if (auto wrong = pages.addPage(xmlElementTexts(body, "Name"), xmlFirstElementText(body, "Prefix"))) {
      return pages.fail(std::move(*wrong));
    }
    auto next = xmlFirstElementText(body, "NextMarker");
    if (!next || next->empty()) return pages.finish();
    if (next == marker) return pages.fail("listing repeats its continuation marker");
    // Markers that go round (A, B, A, ...) or pages that never hold a key would page for ever.
    if (auto endless = pages.checkNext(*next, "continuation marker")) return pages.fail(std::move(*endless));
    marker = std::move(next);
  }
}

std::vector<std::string> AzureBlobUploader::listObjects(const std::string& prefix) {
  KeyListing listing = listObjectsChecked(prefix);
  if (listing.complete) return std::move(listing.keys);
  logStorage("AzureBlobUploader: listing of '" + prefix + "' failed, reporting no keys: " + listing.detail);
  return {};
}

}  // namespace corvane
