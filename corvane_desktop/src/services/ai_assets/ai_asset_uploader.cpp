/*
 * Sends one local file to the vault in two passes over its bytes. The id list built in the first
 * pass is the reference for everything after it: backup-init is asked about its distinct ids, the
 * second pass compares the file with it position by position, and backup-complete records it. The
 * address map and the set of existing chunks, both filled from the backup-init reply, decide for
 * each chunk whether it is sent. A failure at any step leaves by exception, so backup-complete is
 * reached only when the steps before it succeeded.
 */
#include "services/ai_assets/ai_asset_uploader.h"

#include <fcntl.h>
#include <unistd.h>

#include <unordered_map>
#include <unordered_set>

#include "chunking/fastcdc_engine.h"
#include "common/errors.h"
#include "common/time_format.h"
#include "hashing/content_hasher.h"
#include "pipeline/stored_chunk.h"
#include "services/ai_assets/vault_chunk_id.h"
#include "services/ai_assets/vault_transfer.h"

namespace corvane {

namespace {

// Owns the descriptor for one pass and closes it when the scope ends, also when an exception
// leaves it. If open fails the constructor throws and the destructor does not run, so no invalid
// descriptor is closed.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw FileSystemError("open failed", path, errno);
  }
  ~OpenFile() { ::close(fd_); }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
};

// Treats a JSON null like an absent key. The pointer leads into `object`, so it must not be used
// after that object is gone or changed.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

std::unique_ptr<AiAssetUploader> AiAssetUploader::withKey(BackupApiClient& api, const std::string& deviceId,
                                                          ByteSpan deviceKey, std::shared_ptr<HttpTransport> transport) {
  // The encryptor and the key tag come from the same key, so the ids sent to the vault name the
  // key their chunks were encrypted under.
  auto encryptor = createAesGcmEncryptor(deviceKey);
  if (!transport) transport = defaultHttpTransport();
  return std::unique_ptr<AiAssetUploader>(
      new AiAssetUploader(api, deviceId, std::move(encryptor), vaultKeyTag(deviceKey), std::move(transport)));
}

// `api` is held by reference and must outlive the uploader.
AiAssetUploader::AiAssetUploader(BackupApiClient& api, std::string deviceId, std::unique_ptr<AesGcmEncryptor> encryptor,
                                 std::string keyTag, std::shared_ptr<HttpTransport> transport)
    : api_(api),
      deviceId_(std::move(deviceId)),
      encryptor_(std::move(encryptor)),
      keyTag_(std::move(keyTag)),
      transport_(std::move(transport)) {}

AiAssetUploadResult AiAssetUploader::uploadFile(const std::string& localPath, const Progress& progress,
                                                const std::string& vaultPath) {
  // Both passes use this one engine: the second can match chunks by position only if unchanged
  // bytes are cut at the same places.
  const FastCDCEngine engine(FastCDCConfig::defaults());
  AiAssetUploadResult result;

  // Pass 1: chunk ids, the file's hash and length.
  std::vector<std::string> distinct;
  std::string fileHash;
  {
    OpenFile file(localPath);
    FdChunkSource source(file.fd(), localPath);
    ChunkStream stream = engine.chunkStream(source);
    Sha256 whole;
    std::unordered_set<std::string> seen;
    while (auto chunk = stream.next()) {
      throwIfCancelled(cancel_);
      whole.update(chunk->data);
      result.chunkHashes.push_back(vaultChunkId(hashChunk(chunk->data), keyTag_));
      result.sizeBytes += chunk->length;
      // A file cut into chunks A, B, A gives chunkHashes A, B, A but distinct A, B.
      if (seen.insert(result.chunkHashes.back()).second) distinct.push_back(result.chunkHashes.back());
    }
    fileHash = whole.finishHex();
  }
  result.fileSha256 = fileHash;
  // This is the time of the upload, not the file's own modification time; the same text goes into
  // backup-init and backup-complete.
  const std::string modifiedAt = utcIsoString(std::chrono::system_clock::now());

  // backup-init; its reply is dropped as soon as the addresses are taken.
  // `address` holds the upload address of each chunk to send; it is
  // emptied once the chunk is sent. `existing` holds the vault's chunks.
  std::unordered_map<std::string, std::string> address;
  std::unordered_set<std::string> existing;
  {
    Json ids = Json::array();
    for (const auto& id : distinct) ids.push_back(id);
    // "chunk_hashes" lets the backend hand out one upload address per chunk
    // it lacks; the whole file's "hash" stays as before.
    Json entry = {{"path", vaultPath}, {"hash", fileHash}, {"size", result.sizeBytes},
                  {"modified_at", modifiedAt}, {"chunk_hashes", std::move(ids)}};
    throwIfCancelled(cancel_);
    Json reply = api_.backupInit(deviceId_, Json::array({std::move(entry)}));
    const Json* data = member(reply, "data");
    // The fields may sit under "data" or at the top level of the reply.
    const Json& init = data ? *data : reply;
    const Json* jobId = member(init, "job_id");
    if (!jobId || !jobId->is_string()) throw FormatError("backup-init reply has no text \"job_id\"");
    result.jobId = jobId->get<std::string>();
    if (const Json* urls = member(init, "presigned_urls"); urls && urls->is_array()) {
      for (const Json& u : *urls) {
        const Json* hash = member(u, "hash");
        const Json* url = member(u, "url");
        // Entries without both texts are skipped here; a new chunk left without an address stops
        // the upload in pass 2.
        if (hash && hash->is_string() && url && url->is_string()) address[hash->get<std::string>()] = url->get<std::string>();
      }
    }
    if (const Json* ex = member(init, "existing_chunks"); ex && ex->is_array()) {
      for (const Json& h : *ex)
        if (h.is_string()) existing.insert(h.get<std::string>());
    }
  }

  // Pass 2: the new chunks, encoded and sent one at a time, in file order.
  std::vector<const std::string*> uploaded;
  {
    OpenFile file(localPath);
    FdChunkSource source(file.fd(), localPath);
    ChunkStream stream = engine.chunkStream(source);
    const std::int64_t total = static_cast<std::int64_t>(result.chunkHashes.size());
    std::int64_t done = 0;
    while (auto chunk = stream.next()) {
      throwIfCancelled(cancel_);
      // A file that grew yields more chunks than pass 1 counted; this test must come before the
      // index into chunkHashes below.
      if (done >= total) throw StateError("The file " + localPath + " changed during the upload");
      const std::string& id = result.chunkHashes[static_cast<std::size_t>(done)];
      if (vaultChunkId(hashChunk(chunk->data), keyTag_) != id) {
        throw StateError("The file " + localPath + " changed during the upload");
      }
      auto url = address.find(id);
      // An entry that is present but empty marks a chunk sent earlier in this pass, so a repeat is
      // neither sent again nor taken for one without an address.
      const bool alreadySent = url != address.end() && url->second.empty();
      if (existing.count(id) || alreadySent) {
        // With chunks A, B, A of 8000, 5000 and 8000 bytes and B already in the vault, only the
        // first A is sent: newChunkCount is 1 and the savings are 5000 + 8000 = 13000.
        result.dedupSavingsBytes += chunk->length;
      } else {
        if (url == address.end()) {
          throw StateError("The vault gave no upload address for the new chunk " + id +
                           "; the upload would be incomplete.");
        }
        Bytes body = encodeStoredChunk(chunk->data, encryptor_.get());
        result.uploadSizeBytes += static_cast<std::int64_t>(body.size());
        putVaultChunk(*transport_, url->second, id, std::move(body));
        // Runs only after the put returned, so the mark means sent. The swap also gives up the
        // address's memory, which clear() need not do.
        std::string().swap(url->second);
        // The pointer stays valid because chunkHashes is not changed after pass 1.
        uploaded.push_back(&id);
        ++result.newChunkCount;
      }
      ++done;
      // Chunks that were not sent count as well, so the last call reports done equal to total.
      if (progress) progress(done, total);
    }
    // Catches a file that became shorter, where every chunk read still matched.
    if (done != total) throw StateError("The file " + localPath + " changed during the upload");
    result.chunkCount = total;
  }
  address.clear();
  existing.clear();

  // Every chunk of the file must be in the vault before the job counts as
  // complete and a snapshot can be recorded over it.
  {
    std::int64_t missing = 0;
    std::string firstMissing;
    std::unordered_set<std::string> answered;
    forEachVaultChunkUrl(api_, distinct, [&](const std::string& hash, std::optional<std::string> url) {
      // A hash reported without an address is left out and so counts as missing below.
      if (url) answered.insert(hash);
    });
    for (const auto& id : distinct) {
      if (answered.count(id)) continue;
      if (missing++ == 0) firstMissing = id;
    }
    if (missing > 0) {
      throw StateError("The vault is missing " + std::to_string(missing) + " chunk" + (missing == 1 ? "" : "s") +
                       " after the upload (first: " + firstMissing + "); the snapshot was not recorded.");
    }
  }

  // Last point at which a cancel takes effect; past it the job is completed.
  throwIfCancelled(cancel_);
  Json hashes = Json::array();
  for (const auto& id : result.chunkHashes) hashes.push_back(id);
  // The version lists every chunk in file order with repeats, enough to rebuild the file, while
  // this list holds only the chunks sent by this run, once each.
  Json sent = Json::array();
  for (const std::string* id : uploaded) sent.push_back(*id);
  Json version = {{"path", vaultPath}, {"chunk_hashes", std::move(hashes)}, {"size", result.sizeBytes},
                  {"modified_at", modifiedAt}};
  api_.backupComplete(Json::array({std::move(version)}), result.jobId, sent);
  return result;
}

}  // namespace corvane
