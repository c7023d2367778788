#pragma once
// The plain HTTP legs of the account's vault: one chunk PUT to, or fetched
// from, an address the account backend handed out. No headers of the
// program's own go with them (the address carries its signature), and no
// address ever appears in an error (its query is the credential).
//
// Stateless apart from the transport; any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/errors.h"
#include "net/http_transport.h"
#include "pipeline/stored_chunk.h"

namespace corvane {

// A vault request that came back with a failing status; the text is the
// message alone ("Chunk upload failed (status 500) for hash <id>").
class VaultHttpError : public CorvaneError {
 public:
  VaultHttpError(int status, const std::string& message) : CorvaneError(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Whether `url` is the vault's address of chunk `chunkId`: the last segment
// of its path, percent-decoded, is the id. The account hands out one address
// per chunk; the address of another chunk (two answers swapped, one answer
// repeated) would store this chunk's bytes under the other chunk's name.
bool vaultAddressNamesChunk(const std::string& url, const std::string& chunkId);

// An address that is not the chunk's own (vaultAddressNamesChunk) raises
// StateError before anything is sent. Status 400 or more raises
// VaultHttpError "Chunk upload failed (status <s>) for hash <id>".
void putVaultChunk(HttpTransport& transport, const std::string& url, const std::string& chunkId, Bytes body);
// The most bytes a stored chunk can be: the largest chunk any chunker cuts,
// plus room for the compression frame and the encryption's nonce and tag.
inline constexpr std::uint64_t kMaxVaultChunkBytes = kMaxStoredChunkSize + 4096;
// The longest one chunk download may take, start to end.
inline constexpr std::chrono::milliseconds kVaultChunkTimeout{300000};

// A status other than 200 raises VaultHttpError "Chunk download failed (status <s>) for hash <id>".
// A reply longer than `maxBytes` is cut off there and raises StateError naming
// the server (never the address's query) and the cap; a download that takes
// longer than kVaultChunkTimeout raises TransportError.
Bytes getVaultChunk(HttpTransport& transport, const std::string& url, const std::string& chunkId,
                    std::uint64_t maxBytes = kMaxVaultChunkBytes);

class BackupApiClient;

// Download addresses of `ids`, asked `batch` ids per request in list order
// (repeats included); `each` gets every answered id with its address, or
// nothing for an id the vault lacks, one request's answers at a time.
void forEachVaultChunkUrl(BackupApiClient& api, const std::vector<std::string>& ids,
                          const std::function<void(const std::string& id, std::optional<std::string> url)>& each,
                          std::size_t batch = 200);

}  // namespace corvane
