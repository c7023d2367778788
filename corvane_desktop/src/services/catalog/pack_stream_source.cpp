/*
 * Turns request-and-answer exchanges with the worker into a stream the uploader pulls from.
 * Opening obtains a stream id and the total size, reading fetches one block at a time and serves
 * it out in pieces, and closing tells the worker to drop the stream. A rewind is a close followed
 * by a new open, which resets the block, the position and the end flag.
 */
#include "services/catalog/pack_stream_source.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "common/errors.h"
#include "runtime/message.h"
#include "services/catalog/catalog_log.h"
#include "services/catalog/pack_writer_isolate.h"

namespace corvane {

namespace {

// A failure the worker reported as text becomes the stream's error.
void throwIfWorkerError(const Message& reply) {
  if (auto error = textField(reply, "error")) throw StateError("pack stream worker error: " + *error);
}

}  // namespace

PackStreamSource::PackStreamSource(PackWriterIsolate& isolate) : isolate_(isolate) {}

PackStreamSource::~PackStreamSource() { close(); }

void PackStreamSource::open() {
  Message reply = isolate_.request(Message{{"cmd", "stream_pack"}});
  throwIfWorkerError(reply);
  // The id of the stream_pack request itself becomes the stream's name in later read_pack and
  // close_pack commands.
  streamId_ = integerField(reply, "requestId").value_or(0);
  open_ = true;
  // A missing or negative size becomes 0, since casting a negative value to unsigned would give a
  // huge length.
  size_ = static_cast<std::uint64_t>(std::max<std::int64_t>(0, integerField(reply, "totalPackSize").value_or(0)));
  block_.clear();
  blockPos_ = 0;
  ended_ = false;
}

void PackStreamSource::close() {
  // Lets the destructor run after a rewind() whose reopening failed without sending a second
  // close_pack.
  if (!open_) return;
  open_ = false;
  if (!isolate_.isShutDown()) isolate_.sendToWorker(Message{{"cmd", "close_pack"}, {"streamId", streamId_}});
}

std::size_t PackStreamSource::read(std::uint8_t* out, std::size_t max) {
  if (max == 0) return 0;
  // The worker is asked only once the current block is used up: with 1 MiB blocks and a max of 64
  // KiB, one request serves 16 reads.
  if (blockPos_ == block_.size()) {
    if (ended_ || !open_) return 0;
    Message reply = isolate_.request(
        Message{{"cmd", "read_pack"},
                {"streamId", streamId_},
                {"max", static_cast<std::int64_t>(std::max<std::size_t>(1, isolate_.options_.readBlockBytes))}});
    throwIfWorkerError(reply);
    auto bytes = reply.find("bytes");
    if (bytes == reply.end() || !bytes->is_binary()) {
      throw StateError("pack stream worker error: answer to read_pack carries no bytes");
    }
    block_ = Bytes(std::move(static_cast<Bytes&>(bytes->get_binary())));
    blockPos_ = 0;
    // An empty block marks the end of the pack, which is why at least 1 byte is requested above;
    // the flag keeps later reads from asking again.
    if (block_.empty()) {
      ended_ = true;
      return 0;
    }
  }
  const std::size_t n = std::min(max, block_.size() - blockPos_);
  std::memcpy(out, block_.data() + blockPos_, n);
  blockPos_ += n;
  return n;
}

bool PackStreamSource::rewind() {
  close();
  try {
    open();
    return true;
  } catch (const std::exception& e) {
    logCatalog(std::string("PackWriterIsolate: reopening the pack stream failed: ") + e.what());
    return false;
  }
}

}  // namespace corvane
