#include "services/catalog/pack_index_rebuild.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "compression/gzip_compressor.h"
#include "encryption/aes_gcm_encryptor.h"
#include "pack/pack_format.h"

namespace corvane {

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext newContext() {
  DigestContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

// The length of the body stored as it is at the start of `bytes`: the
// shortest candidate length whose SHA-256 is a referenced chunk id. The
// running hash is carried from one candidate to the next, so the bytes are
// hashed once; each candidate costs a copy and a finish.
std::optional<std::pair<std::int64_t, Sha256Digest>> plainBodyAt(ByteSpan bytes, const PackRebuildHints& hints) {
  DigestContext running = newContext();
  DigestContext probe = newContext();
  if (EVP_DigestInit_ex(running.get(), EVP_sha256(), nullptr) != 1) throw StateError("SHA-256 unavailable");
  const auto size = static_cast<std::int64_t>(bytes.size());
  auto known = hints.knownLengths.begin();
  std::int64_t hashed = 0;
  Sha256Digest digest{};
  for (;;) {
    while (known != hints.knownLengths.end() && *known <= hashed) ++known;
    std::int64_t next = hashed + 1;
    if (next > hints.probeEveryLengthUpTo) {
      if (known == hints.knownLengths.end()) return std::nullopt;
      next = *known;
    }
    if (next > size) return std::nullopt;
    EVP_DigestUpdate(running.get(), bytes.data() + hashed, static_cast<std::size_t>(next - hashed));
    hashed = next;
    EVP_MD_CTX_copy_ex(probe.get(), running.get());
    unsigned int length = 0;
    EVP_DigestFinal_ex(probe.get(), digest.data(), &length);
    if (hints.referenced(digest)) return std::make_pair(hashed, digest);
  }
}

// The first plaintext bytes of the encrypted body at the start of `bytes`
// (IV, ciphertext, tag), whatever its length: GCM's ciphertext is AES-CTR
// from the counter block IV || 2, so a prefix decrypts alone. Unauthenticated;
// only used to find where the body may end.
Bytes counterStreamPlaintext(ByteSpan bytes, const Bytes& key) {
  constexpr std::size_t kIv = 12;
  if (bytes.size() <= kIv) return {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::bad_alloc();
  std::uint8_t counter[16] = {};
  std::memcpy(counter, bytes.data(), kIv);
  counter[15] = 2;
  Bytes out(bytes.size() - kIv);
  int written = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), counter) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, bytes.data() + kIv, static_cast<int>(out.size())) != 1) {
    throw StateError("AES-CTR unavailable");
  }
  return out;
}

struct PlacedBody {
  Sha256Digest id;
  std::int64_t length;
};

// The body of plain (not encrypted) bytes at the start of `rest`.
std::optional<PlacedBody> plainBody(ByteSpan rest, const PackRebuildHints& hints) {
  if (std::optional<GzipMember> member = gunzipFirstMember(rest, static_cast<std::size_t>(hints.maxBodySize))) {
    // A plaintext that merely looks like gzip is its own body: its id is
    // the hash of the bytes as they are.
    const Sha256Digest inflated = sha256(member->bytes);
    const Sha256Digest asIs = sha256(ByteSpan(rest.data(), member->length));
    const bool plain = !hints.referenced(inflated) && hints.referenced(asIs);
    return PlacedBody{plain ? asIs : inflated, static_cast<std::int64_t>(member->length)};
  }
  if (auto plain = plainBodyAt(rest, hints)) return PlacedBody{plain->second, plain->first};
  return std::nullopt;
}

// The encrypted body at the start of `rest`: its plaintext placed as above,
// then the whole body (28 bytes longer) proven by its tag.
std::optional<PlacedBody> sealedBody(ByteSpan rest, const PackRebuildHints& hints, AesGcmEncryptor& opener) {
  constexpr std::int64_t kOverhead = 28;
  const Bytes plain = counterStreamPlaintext(rest, hints.dataKey);
  // The tag sits after the ciphertext: the plaintext never reaches the last 16 bytes.
  const std::size_t usable = plain.size() >= 16 ? plain.size() - 16 : 0;
  std::optional<PlacedBody> inner = plainBody(ByteSpan(plain.data(), usable), hints);
  if (!inner) return std::nullopt;
  const std::int64_t length = inner->length + kOverhead;
  if (length > static_cast<std::int64_t>(rest.size())) return std::nullopt;
  try {
    opener.decrypt(ByteSpan(rest.data(), static_cast<std::size_t>(length)));
  } catch (const std::exception&) {
    return std::nullopt;  // not sealed under this key, or damaged: not placed
  }
  return PlacedBody{inner->id, length};
}

}  // namespace

RebuiltPackIndex rebuildPackIndex(std::int64_t packSize, const PackRangeReader& read, const PackRebuildHints& hints) {
  if (packSize < static_cast<std::int64_t>(kPackHeaderSize)) throw FormatError("pack truncated: no header");
  // The pack's bytes from windowStart on, read ahead in blocks so that a
  // whole body (at most the largest chunk, plus gzip's or GCM's framing) is
  // always in view.
  const std::int64_t need = hints.maxBodySize + 64;
  const std::int64_t block = std::max<std::int64_t>(need * 2, 8 << 20);
  Bytes window;
  std::int64_t windowStart = 0;
  auto view = [&](std::int64_t at) -> ByteSpan {
    const std::int64_t wanted = std::min(need, packSize - at);
    if (at + wanted > windowStart + static_cast<std::int64_t>(window.size())) {
      window.erase(window.begin(), window.begin() + (at - windowStart));
      windowStart = at;
      const std::int64_t from = windowStart + static_cast<std::int64_t>(window.size());
      const Bytes more = read(from, std::min(block, packSize - from));
      window.insert(window.end(), more.begin(), more.end());
    }
    return ByteSpan(window.data() + (at - windowStart), static_cast<std::size_t>(wanted));
  };
  if (std::memcmp(view(0).data(), "CVPK", 4) != 0) throw FormatError("not a pack file (magic mismatch)");

  struct Record {
    Sha256Digest id;
    std::int64_t offset;
    std::int64_t length;
  };
  std::unique_ptr<AesGcmEncryptor> opener;
  if (!hints.dataKey.empty()) opener = createAesGcmEncryptor(hints.dataKey);
  std::vector<Record> records;
  std::int64_t at = static_cast<std::int64_t>(kPackHeaderSize);
  while (at < packSize) {
    const ByteSpan rest = view(at);
    const std::int64_t offset = at - static_cast<std::int64_t>(kPackHeaderSize);
    const std::optional<PlacedBody> found = opener ? sealedBody(rest, hints, *opener) : plainBody(rest, hints);
    if (!found) break;
    records.push_back(Record{found->id, offset, found->length});
    at += found->length;
  }
  RebuiltPackIndex out;
  out.chunks = static_cast<std::int64_t>(records.size());
  out.unplacedBytes = packSize - at;
  out.idx = buildIdxHeader(out.chunks);
  for (const Record& r : records) {
    const Bytes record = buildIdxRecord(ByteSpan(r.id.data(), r.id.size()), r.offset, r.length);
    out.idx.insert(out.idx.end(), record.begin(), record.end());
  }
  return out;
}

}  // namespace corvane
