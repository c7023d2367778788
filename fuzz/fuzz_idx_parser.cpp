// Feeds arbitrary bytes to the index parser. A damaged index may only ever
// raise a FormatError; anything else (a crash, a sanitizer report, another
// exception, a location that cannot be turned into a pack range) is a bug.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

#include "common/errors.h"
#include "pack/pack_format.h"
#include "pack/pack_reader.h"

namespace {

[[noreturn]] void broken() { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::ByteSpan bytes(data, size);
  std::optional<corvane::PackIndex> index;
  try {
    index = corvane::PackIndex::parse(bytes);
  } catch (const corvane::FormatError&) {
    return 0;
  }

  // Whatever parse accepted must be consistent with its header and usable by
  // every reader: these run outside the try, so any error here aborts.
  if (size != corvane::kIdxHeaderSize + corvane::kIdxRecordSize * static_cast<std::size_t>(index->chunkCount())) {
    broken();
  }
  if (index->entries().size() > index->chunkCount()) broken();
  for (const auto& [id, location] : index->entries()) {
    if (id.size() != 64) broken();
    corvane::AbsoluteByteRange range = corvane::PackBodyReader::absoluteRangeFor(location);
    if (range.start < static_cast<std::int64_t>(corvane::kPackHeaderSize) || range.length != location.length) broken();
    if (range.length > std::numeric_limits<std::int64_t>::max() - range.start) broken();
    if (index->find(id) == nullptr) broken();
  }
  return 0;
}
