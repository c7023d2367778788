#include "services/ai_assets/vault_transfer.h"

#include "api/backup_api_client.h"

namespace corvane {

void putVaultChunk(HttpTransport& transport, const std::string& url, const std::string& chunkId, Bytes body) {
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

Bytes getVaultChunk(HttpTransport& transport, const std::string& url, const std::string& chunkId) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  HttpResponse response = transport.send(request);
  if (response.status != 200) {
    throw VaultHttpError(response.status, "Chunk download failed (status " + std::to_string(response.status) +
                                              ") for hash " + chunkId);
  }
  return std::move(response.body);
}

void forEachVaultChunkUrl(BackupApiClient& api, const std::vector<std::string>& ids,
                          const std::function<void(const std::string& id, std::optional<std::string> url)>& each,
                          std::size_t batch) {
  for (std::size_t start = 0; start < ids.size(); start += batch) {
    Json request = Json::array();
    for (std::size_t i = start; i < ids.size() && i < start + batch; ++i) request.push_back(ids[i]);
    for (const Json& entry : api.aiAssetChunkUrls(request)) {
      auto hash = entry.find("hash");
      auto url = entry.find("url");
      if (hash == entry.end() || !hash->is_string()) continue;
      each(hash->get<std::string>(), url != entry.end() && url->is_string()
                                         ? std::optional<std::string>(url->get<std::string>())
                                         : std::nullopt);
    }
  }
}

}  // namespace corvane
