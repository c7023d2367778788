/*
 * Holds the streaming AES-GCM encryptor and decryptor to the blob format of the whole-buffer
 * encryptor: a 12-byte IV, the ciphertext, then a 16-byte tag. Two helpers build and open such
 * blobs piece by piece, and the tests cross them with the whole-buffer side, restart an encryptor,
 * damage blobs and call it after finish. Keys and plaintexts come from fixed seeds, so they repeat
 * from run to run, while the IVs come from the encryptors.
 */
#include "encryption/aes_gcm_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/errors.h"
#include "encryption/aes_gcm_encryptor.h"

namespace corvane {
namespace {

Bytes randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Encrypts `plain` as a stream cut into pieces of `piece` bytes, in place.
Bytes streamEncrypt(ByteSpan key, const Bytes& plain, std::size_t piece) {
  AesGcmStreamEncryptor enc(key);
  Bytes blob = enc.iv();
  // For 17 bytes in pieces of 16 this makes updates of 16 and 1 bytes. An empty plaintext skips
  // the loop, and the blob is just IV and tag, 28 bytes.
  for (std::size_t at = 0; at < plain.size(); at += piece) {
    Bytes part(plain.begin() + at, plain.begin() + std::min(plain.size(), at + piece));
    enc.update(part, part.data());
    blob.insert(blob.end(), part.begin(), part.end());
  }
  Bytes tag = enc.finish();
  blob.insert(blob.end(), tag.begin(), tag.end());
  return blob;
}

Bytes streamDecrypt(ByteSpan key, const Bytes& blob, std::size_t piece) {
  // Must come first: on a shorter blob, first(12) would overrun and the unsigned size - 16 below
  // could wrap.
  if (blob.size() < AesGcmEncryptor::kOverhead) throw InvalidArgumentError("short");
  AesGcmStreamDecryptor dec(key, ByteSpan(blob).first(12));
  std::size_t end = blob.size() - 16;
  Bytes plain;
  for (std::size_t at = 12; at < end; at += piece) {
    std::size_t n = std::min(piece, end - at);
    Bytes out(n);
    dec.update(ByteSpan(blob).subspan(at, n), out.data());
    plain.insert(plain.end(), out.begin(), out.end());
  }
  // Throws when the tag does not match, so the plaintext gathered above is returned only after it
  // has been verified.
  dec.finish(ByteSpan(blob).subspan(end));
  return plain;
}

TEST(AesGcmStream, BlobsMatchTheWholeBufferEncryptorBothWays) {
  Bytes key = randomBytes(32, 1);
  auto whole = createAesGcmEncryptor(key);
  struct Case {
    std::size_t size;
    std::size_t piece;
  };
  // The pairs include pieces that straddle 16-byte blocks (15 by 4, 100000 by 4093) and a short
  // tail: 2^20 + 1 bytes by 65536 ends in a piece of one byte.
  for (Case c : {Case{0, 1}, Case{1, 1}, Case{15, 4}, Case{16, 16}, Case{17, 16}, Case{100000, 4093},
                 Case{1 << 20, 1 << 20}, Case{(1 << 20) + 1, 65536}}) {
    SCOPED_TRACE(c.size);
    Bytes plain = randomBytes(c.size, static_cast<unsigned>(c.size));
    Bytes blob = streamEncrypt(key, plain, c.piece);
    EXPECT_EQ(blob.size(), plain.size() + AesGcmEncryptor::kOverhead);
    EXPECT_EQ(whole->decrypt(blob), plain);
    EXPECT_EQ(streamDecrypt(key, whole->encrypt(plain), c.piece), plain);
  }
}

// One encryptor restarted between blobs (finished, or abandoned part-way)
// writes blobs the whole-buffer encryptor opens, each under an IV of its own.
TEST(AesGcmStream, RestartedEncryptorWritesIndependentBlobs) {
  Bytes key = randomBytes(32, 3);
  auto whole = createAesGcmEncryptor(key);
  AesGcmStreamEncryptor enc(key);
  Bytes abandoned = randomBytes(100, 4);
  enc.update(abandoned, abandoned.data());
  std::vector<Bytes> ivs;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4097}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    // The first pass restarts after the abandoned message, the later ones after a finished one.
    enc.restart();
    ivs.push_back(enc.iv());
    const Bytes plain = randomBytes(size, static_cast<unsigned>(size) + 5);
    Bytes blob = enc.iv();
    Bytes sealed = plain;
    enc.update(sealed, sealed.data());
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    const Bytes tag = enc.finish();
    blob.insert(blob.end(), tag.begin(), tag.end());
    EXPECT_EQ(whole->decrypt(blob), plain);
  }
  for (std::size_t i = 1; i < ivs.size(); ++i) EXPECT_NE(ivs[i], ivs[i - 1]);
}

TEST(AesGcmStream, AlteredTruncatedOrWrongKeyBlobsFailAtFinish) {
  Bytes key = randomBytes(32, 2);
  Bytes plain = randomBytes(5000, 3);
  Bytes blob = streamEncrypt(key, plain, 777);
  Bytes flippedBody = blob;
  // Index 100 lies past the 12-byte IV, so this changes ciphertext byte 88.
  flippedBody[100] ^= 1;
  Bytes flippedTag = blob;
  flippedTag.back() ^= 0x80;
  // Losing one byte shifts the tag window: the last 16 bytes are now the final ciphertext byte and
  // the first 15 tag bytes.
  Bytes truncated(blob.begin(), blob.end() - 1);
  for (const Bytes* bad : {&flippedBody, &flippedTag, &truncated}) {
    EXPECT_THROW(streamDecrypt(key, *bad, 512), StateError);
  }
  EXPECT_THROW(streamDecrypt(randomBytes(32, 9), blob, 512), StateError);
}

TEST(AesGcmStream, RefusesBadKeysAndUseAfterFinish) {
  EXPECT_THROW(AesGcmStreamEncryptor(randomBytes(16, 1)), InvalidArgumentError);
  EXPECT_THROW(AesGcmStreamDecryptor(randomBytes(32, 1), randomBytes(11, 1)), InvalidArgumentError);
  AesGcmStreamEncryptor enc(randomBytes(32, 1));
  // Both encryptors get the same key, since the seed is the same, so only the IV can differ.
  Bytes a = enc.iv(), b = AesGcmStreamEncryptor(randomBytes(32, 1)).iv();
  EXPECT_NE(a, b);  // a fresh IV per blob
  enc.finish();
  std::uint8_t byte = 0;
  EXPECT_THROW(enc.update(ByteSpan(&byte, 1), &byte), StateError);
  EXPECT_THROW(enc.finish(), StateError);
}

}  // namespace
}  // namespace corvane
