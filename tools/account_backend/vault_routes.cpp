// The vault's per-chunk addresses and its test switches. The vault is kept
// per account: a chunk id names a chunk only within the account that stored
// it, so "existing_chunks", addresses and downloads never tell one account
// about another's chunks (the address's signature binds the account). backup-init hands
// out one upload address for every chunk a file entry lists in
// "chunk_hashes" that the vault lacks (and lists the others as
// existing_chunks); every address the stand-in hands out (backup-init,
// chunk_urls, file-snapshot-restore) goes through vaultAddress, where the
// null-address switch can withhold it. The alter switch flips one byte of a
// stored chunk, as a vault that damaged or forged it would.

#include <set>

#include "account_backend/backend_context.h"

namespace corvane::standin {

bool vaultHas(BackendContext& ctx, const std::string& userId, const std::string& hash) {
  return ctx.db.queryOne("SELECT hash FROM vault_chunks WHERE user_id = ? AND hash = ?", json::array({userId, hash}))
      .has_value();
}

std::optional<std::string> vaultGet(BackendContext& ctx, const std::string& userId, const std::string& hash) {
  return ctx.db.getBlob("SELECT data FROM vault_chunks WHERE user_id = ? AND hash = ?", json::array({userId, hash}));
}

void vaultPut(BackendContext& ctx, const std::string& userId, const std::string& hash, const std::string& bytes) {
  ctx.db.putBlob("INSERT OR REPLACE INTO vault_chunks(user_id, hash, data) VALUES (?, ?, ?)", json::array({userId, hash}),
                 bytes);
}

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
    if (vaultHas(ctx, userId, hash)) existing.push_back(hash);
    else urls.push_back({{"hash", hash}, {"url", vaultAddress(ctx, "PUT", hash, userId)}});
  }
  return std::nullopt;
}

void setVaultNullHashes(BackendContext& ctx, const std::vector<std::string>& hashes) {
  ctx.vaultNullHashes.insert(hashes.begin(), hashes.end());
}

void setVaultNullCount(BackendContext& ctx, int count) { ctx.vaultNullCount = count; }

bool alterVaultChunk(BackendContext& ctx, const std::string& hash) {
  bool altered = false;
  for (const auto& row : ctx.db.query("SELECT user_id FROM vault_chunks WHERE hash = ?", json::array({hash}))) {
    const std::string userId = row["user_id"];
    auto blob = vaultGet(ctx, userId, hash);
    if (!blob || blob->empty()) continue;
    (*blob)[blob->size() / 2] = static_cast<char>((*blob)[blob->size() / 2] ^ 0x01);
    vaultPut(ctx, userId, hash, *blob);
    altered = true;
  }
  return altered;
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
