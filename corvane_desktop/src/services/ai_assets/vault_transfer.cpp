/*
 * Uploads and downloads single chunks at addresses handed out by the account, and asks the account
 * for download addresses in batches. An upload first checks that the address names the chunk, then
 * sends the body; a download limits size and time and turns an oversized reply into a StateError.
 * Failing statuses become VaultHttpError with the status attached. Error texts name the server,
 * the last path segment or the chunk id, and leave out the full address.
 */
#include "services/ai_assets/vault_transfer.h"

#include "api/backup_api_client.h"
#include "common/visible_text.h"
#include "net/url.h"

namespace corvane {

namespace {

// The server of an address, "host:port", without path or query (the query is
// the credential).
std::string serverOf(const std::string& url) {
  try {
    const UrlParts parts = parseUrl(url);
    // A negative port means the address gave none, so the host stands alone.
    return parts.port < 0 ? parts.host : parts.host + ":" + std::to_string(parts.port);
  } catch (const std::exception&) {
    // This runs while an error message is being built; a parse failure thrown from here would
    // replace the error being reported.
    return "(an address that does not parse)";
  }
}

// The last segment of an address's path, percent-decoded; "" for an address
// that does not parse.
std::string lastPathSegment(const std::string& url) {
  try {
    const std::string path = parseUrl(url).path;
    // The segment is cut before decoding, so an encoded slash stays inside it: "/v/ab%2Fcd" gives
    // "ab/cd", where decoding first would give "cd".
    return percentDecode(std::string_view(path).substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1));
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

bool vaultAddressNamesChunk(const std::string& url, const std::string& chunkId) {
  // An empty id is refused outright, because lastPathSegment also gives "" for an address that
  // does not parse or whose path ends in a slash.
  return !chunkId.empty() && lastPathSegment(url) == chunkId;
}

void putVaultChunk(HttpTransport& transport, const std::string& url, const std::string& chunkId, Bytes body) {
  if (!vaultAddressNamesChunk(url, chunkId)) {
    const std::string named = lastPathSegment(url);
    throw StateError("The vault's upload address for the chunk " + chunkId + " is not that chunk's address (it names " +
                     (named.empty() ? std::string("none") : "\"" + shownServerText(named, 200) + "\"") +
                     "): the account's answer was meant for another request. Nothing was sent.");
  }
  HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.body = std::move(body);
  HttpResponse response = transport.send(request);
  if (response.status >= 400) {
    throw VaultHttpError(response.status, "Chunk upload failed (status " + std::to_string(response.status) +
                                              ") for hash " + chunkId);
  }
}

Bytes getVaultChunk(HttpTransport& transport, const std::string& url, const std::string& chunkId,
                    std::uint64_t maxBytes) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  // An endless or trickling chunk ends here instead of taking the memory or
  // holding the restore for good.
  request.maxBodyBytes = maxBytes;
  request.timeout = kVaultChunkTimeout;
  HttpResponse response;
  try {
    response = transport.send(request);
  } catch (const ReplyTooLargeError&) {
    throw StateError("Chunk download failed for hash " + chunkId + ": the vault server " + serverOf(url) +
                     " sent more than " + byteCapText(maxBytes) + ", more than the chunk can hold. Nothing was restored.");
  }
  // Stricter than the upload's test, since the body is used as the chunk: a 206, for example,
  // carries only part of the content.
  if (response.status != 200) {
    throw VaultHttpError(response.status, "Chunk download failed (status " + std::to_string(response.status) +
                                              ") for hash " + chunkId);
  }
  return std::move(response.body);
}

void forEachVaultChunkUrl(BackupApiClient& api, const std::vector<std::string>& ids,
                          const std::function<void(const std::string& id, std::optional<std::string> url)>& each,
                          std::size_t batch) {
  // With 450 ids and a batch of 200 the requests cover 0 to 199, 200 to 399 and 400 to 449. The
  // batch must be above 0, or start would not advance.
  for (std::size_t start = 0; start < ids.size(); start += batch) {
    Json request = Json::array();
    for (std::size_t i = start; i < ids.size() && i < start + batch; ++i) request.push_back(ids[i]);
    // The callback follows the order of the reply, which need not be that of ids, so callers match
    // by the id they are given and not by position.
    for (const Json& entry : api.aiAssetChunkUrls(request)) {
      auto hash = entry.find("hash");
      auto url = entry.find("url");
      // Without a hash there is no telling which chunk the entry is about, so it is passed over.
      if (hash == entry.end() || !hash->is_string()) continue;
      each(hash->get<std::string>(), url != entry.end() && url->is_string()
                                         ? std::optional<std::string>(url->get<std::string>())
                                         : std::nullopt);
    }
  }
}

}  // namespace corvane
