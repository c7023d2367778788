// The vault's per-chunk addresses and its test switches. backup-init hands
// out one upload address for every chunk a file entry lists in
// "chunk_hashes" that the vault lacks (and lists the others as
// existing_chunks); every address the stand-in hands out (backup-init,
// chunk_urls, file-snapshot-restore) goes through vaultAddress, where the
// null-address switch can withhold it. The alter switch flips one byte of a
// stored chunk, as a vault that damaged or forged it would.

#include <set>

#include "account_backend/backend_context.h"

namespace corvane::standin {

namespace {

bool stored(BackendContext& ctx, const std::string& hash) {
  return ctx.db.queryOne("SELECT hash FROM vault_chunks WHERE hash = ?", json::array({hash})).has_value();
}

}  // namespace

json vaultAddress(BackendContext& ctx, const std::string& method, const std::string& hash, const std::string& userId) {
  if (ctx.vaultNullHashes.count(hash)) return nullptr;
  if (ctx.vaultNullCount > 0) {
    --ctx.vaultNullCount;
    return nullptr;
  }
  return ctx.signChunkUrl(method, hash, userId);
}

std::optional<Reply> grantChunkUploads(BackendContext& ctx, const json& chunkHashes, const std::string& userId,
                                       json& urls, json& existing, std::set<std::string>& seen) {
  if (!chunkHashes.is_array()) return Reply::error(400, "error", "chunk_hashes must be a list");
  for (const auto& h : chunkHashes) {
    if (!h.is_string()) return Reply::error(400, "error", "chunk_hashes must hold text");
    const std::string hash = h;
    if (!seen.insert(hash).second) continue;
    if (stored(ctx, hash)) existing.push_back(hash);
    else urls.push_back({{"hash", hash}, {"url", vaultAddress(ctx, "PUT", hash, userId)}});
  }
  return std::nullopt;
}

void setVaultNullHashes(BackendContext& ctx, const std::vector<std::string>& hashes) {
  ctx.vaultNullHashes.insert(hashes.begin(), hashes.end());
}

void setVaultNullCount(BackendContext& ctx, int count) { ctx.vaultNullCount = count; }

bool alterVaultChunk(BackendContext& ctx, const std::string& hash) {
  auto blob = ctx.db.getBlob("SELECT data FROM vault_chunks WHERE hash = ?", hash);
  if (!blob || blob->empty()) return false;
  (*blob)[blob->size() / 2] = static_cast<char>((*blob)[blob->size() / 2] ^ 0x01);
  ctx.db.putBlob("INSERT OR REPLACE INTO vault_chunks(hash, data) VALUES (?, ?)", hash, *blob);
  return true;
}

void clearVaultSwitches(BackendContext& ctx) {
  ctx.vaultNullHashes.clear();
  ctx.vaultNullCount = 0;
}

std::optional<Reply> handleVaultAdmin(BackendContext& ctx, const std::string& method, const std::string& path,
                                      const json& body) {
  if (path.rfind("/vault/", 0) != 0) return std::nullopt;
  std::lock_guard<std::mutex> lock(ctx.mu);
  if (method == "POST" && path == "/vault/null-addresses") {
    if (body.contains("hashes")) {
      if (!body["hashes"].is_array()) return Reply::error(400, "error", "hashes must be a list");
      std::vector<std::string> hashes;
      for (const auto& h : body["hashes"])
        if (h.is_string()) hashes.push_back(h);
      setVaultNullHashes(ctx, hashes);
    }
    if (body.contains("count")) setVaultNullCount(ctx, body.value("count", 0));
    return Reply::ofJson(200, json::object());
  }
  if (method == "POST" && path == "/vault/alter") {
    if (!alterVaultChunk(ctx, textOr(body, "hash"))) return Reply::error(404, "error", "Chunk not in the vault");
    return Reply::ofJson(200, json::object());
  }
  if (method == "DELETE" && path == "/vault/switches") {
    clearVaultSwitches(ctx);
    return Reply::ofJson(200, json::object());
  }
  return Reply::error(404, "error", "Unknown admin endpoint");
}

}  // namespace corvane::standin
