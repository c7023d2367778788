// Feeds arbitrary bytes as the stored body of a chunk through the restore
// step (decrypt, bounded gunzip, check against the id), without encryption
// and with a stand-in encryptor. The step may refuse a body only with the
// library's own errors, and whatever it accepts must hash to the id.
//
// Input: one selector byte, then the body. The selector picks the chunk id
// (fixed, the hash of the body, or the hash of the body's gzip decoding so
// the decode path is reached), and whether the body is sealed by the
// encryptor first or handed to it as a raw (usually forged) blob.

#include <cstdint>
#include <cstdlib>

#include "common/errors.h"
#include "compression/gzip_compressor.h"
#include "hashing/content_hasher.h"
#include "pipeline/stored_chunk.h"
#include "pipeline/testing_encryptor.h"

namespace {

using corvane::Bytes;
using corvane::ByteSpan;

std::string chooseId(std::uint8_t selector, ByteSpan body) {
  switch (selector % 3) {
    case 0:
      return "5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9";  // the id of "0"
    case 1:
      return corvane::hashChunk(body);
    default: {
      auto decoded = corvane::gunzipBounded(body, corvane::kMaxStoredChunkSize);
      return corvane::hashChunk(decoded ? ByteSpan(*decoded) : body);
    }
  }
}

void decodeOnce(ByteSpan body, const std::string& id, corvane::AesGcmEncryptor* encryptor) {
  try {
    Bytes chunk = corvane::decodeStoredChunk(body, id, encryptor);
    if (corvane::hashChunk(chunk) != id) std::abort();  // accepted bytes that do not match their id
  } catch (const corvane::IntegrityError&) {
  } catch (const corvane::InvalidArgumentError&) {  // a blob shorter than IV and tag
  } catch (const corvane::StateError&) {            // the stand-in's failed authentication
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  ByteSpan body(data + 1, size - 1);
  const std::string id = chooseId(selector, body);

  decodeOnce(body, id, nullptr);

  corvane::testing::XorTestEncryptor encryptor;
  if (selector & 0x80) {
    decodeOnce(body, id, &encryptor);  // a forged blob: must fail authentication or be short
  } else {
    Bytes sealed = encryptor.encrypt(body);
    decodeOnce(sealed, id, &encryptor);
  }
  return 0;
}
