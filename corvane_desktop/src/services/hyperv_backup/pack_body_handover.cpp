#include "services/hyperv_backup/pack_body_handover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/errors.h"

namespace corvane {
namespace {

// Writes all of `body` at `offset` of the file; the reason on failure.
std::optional<std::string> writeAt(const std::string& path, std::uint64_t offset, ByteSpan body) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  std::optional<std::string> failure;
  std::size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::pwrite(fd, body.data() + done, body.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = n < 0 ? std::string(std::strerror(errno)) : std::string("nothing written");
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The writer syncs the finished pack; a failed close of a written
  // descriptor still means the bytes may not be there.
  if (::close(fd) != 0 && !failure) failure = std::string(std::strerror(errno));
  return failure;
}

}  // namespace

void handBodyToPack(PackWriterIsolate& writer, ByteSpan rawId, Bytes body, std::int64_t plaintextSize) {
  const auto length = static_cast<std::int64_t>(body.size());
  if (!writer.hasPackFile() || length <= kPlaceBodiesAbove) {
    writer.appendFireAndForget(rawId, std::move(body), plaintextSize);
    return;
  }
  const PackSlot slot = writer.reserveSlot(rawId, length, plaintextSize);
  if (std::optional<std::string> failure = writeAt(slot.path, slot.offset, body)) {
    writer.abortSlot(slot.entry);
    throw StateError("cannot write a chunk into the pack file " + slot.path + ": " + *failure);
  }
  writer.commitSlot(slot.entry);
}

}  // namespace corvane
