#include "hashing/content_hasher.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "common/errors.h"

namespace corvane {

namespace {

// Given EVP_sha256() (or through SHA256()), OpenSSL 3 looks the algorithm
// up in its provider store, under the store's lock, on every
// initialisation: eight threads hashing small files queue on that lock.
// Fetched once, the lookup is gone.
const EVP_MD* sha256Algorithm() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// EVP_Digest makes and frees a context on every call: once per file and
// chunk hashed. Each thread keeps one instead; EVP_DigestInit_ex starts it
// afresh for every digest, so each digest is that of its own bytes only.
EVP_MD_CTX* threadDigestContext() {
  thread_local const std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

}  // namespace

Sha256Digest sha256(ByteSpan bytes) {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = threadDigestContext();
  if (!ctx || EVP_DigestInit_ex(ctx, sha256Algorithm(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(ctx, out.data(), &len) != 1) {
    throw StateError("Sha256: digest could not be computed");
  }
  return out;
}

std::string hashChunk(ByteSpan bytes) {
  auto d = sha256(bytes);
  return toHex(d);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256Algorithm(), nullptr) != 1)
    throw StateError("Sha256: digest context could not be created");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(ByteSpan bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

std::string Sha256::finishHex() { return toHex(finish()); }

}  // namespace corvane
