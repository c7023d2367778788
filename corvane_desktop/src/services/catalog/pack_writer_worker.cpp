#include "services/catalog/pack_writer_worker.h"

#include <cerrno>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/visible_text.h"
#include "pack/pack_format.h"

namespace corvane {

namespace {

// Receipts held back at most this many bytes, so a full window never waits
// for a burst to end.
constexpr std::int64_t kCreditBatchBytes = 1 << 20;
// Appends already waiting in the inbox are written together, up to this many
// bodies or bytes: one write of the pack file per burst instead of one per
// body, so the file's lock is taken far less often.
constexpr std::size_t kGatherBodies = 256;
constexpr std::size_t kGatherBytes = 8u << 20;

class PackWriterWorker {
 public:
  PackWriterWorker(WorkerContext& context, const PackWriterOptions& options, std::shared_ptr<PackAppendQueue> queue)
      : context_(context), writer_(options), queue_(std::move(queue)) {}

  void run() {
    context_.send(Message{{"type", "ready"}});
    while (std::optional<Message> message = nextMessage()) {
      // What was pushed before this message was sent goes first.
      takeQueue();
      if (!message->is_object()) continue;
      if (textField(*message, "cmd") == "append") {
        appendBurst(std::move(*message));
        continue;
      }
      const std::optional<std::string> cmd = textField(*message, "cmd");
      if (!cmd) continue;
      if (*cmd == "shutdown") {
        context_.inbox().close();
        return;
      }
      handle(*cmd, *message);
    }
  }

 private:
  void handle(const std::string& cmd, Message& message) {
    const std::optional<std::int64_t> requestId = integerField(message, "requestId");
    if (cmd == "close_pack") {
      if (auto streamId = integerField(message, "streamId")) streams_.erase(*streamId);
      return;
    }
    if (cmd == "commit" || cmd == "abort") return settle(cmd, message);
    if (!requestId) {
      // Without a request id nobody awaits an answer; the index is still built.
      if (cmd == "get_idx") tryBuildIdx();
      return;
    }
    if (cmd == "get_stats") {
      // A reserved entry still open when the runner asks has lost its writer:
      // the pack would lack a body its runner may have counted on.
      reply(*requestId, {{"chunkCount", writer_.chunkCount()},
                         {"totalPackSize", writer_.totalPackSize()},
                         {"totalChunkBytes", writer_.totalChunkBytes()},
                         {"appendErrors", appendErrors_ + static_cast<std::int64_t>(writer_.pendingCount())},
                         {"failedBodyBytes", failedBodyBytes_},
                         {"outOfSpace", outOfSpace_},
                         {"firstAppendError", firstAppendError_}});
    } else if (cmd == "get_idx") {
      answer(*requestId, [&] { return Message{{"idxBytes", binaryValue(ByteSpan(writer_.buildIdxBytes()))}}; });
    } else if (cmd == "stream_pack") {
      answer(*requestId, [&] {
        auto [it, inserted] = streams_.insert_or_assign(*requestId, writer_.streamPack());
        return Message{{"totalPackSize", it->second.totalSize()}};
      });
    } else if (cmd == "read_pack") {
      answer(*requestId, [&] { return readPack(message); });
    } else if (cmd == "reserve") {
      answer(*requestId, [&] { return reserve(message); });
    } else if (cmd == "pack_file") {
      answer(*requestId, [&] {
        const std::string path = writer_.finishPackFile().string();
        return Message{{"path", path}, {"totalPackSize", writer_.totalPackSize()}};
      });
    }
  }

  Message reserve(const Message& message) {
    auto hash = message.find("hash");
    const std::optional<std::int64_t> length = integerField(message, "length");
    if (hash == message.end() || !hash->is_binary() || !length) {
      throw std::invalid_argument("reserve needs a byte array hash and a length");
    }
    const PackReservation r =
        writer_.reserveEntry(ByteSpan(hash->get_binary()), *length, integerField(message, "plaintextSize"));
    return Message{{"entry", static_cast<std::int64_t>(r.entry)},
                   {"offset", static_cast<std::int64_t>(r.fileOffset)},
                   {"path", writer_.packFilePath().string()}};
  }

  void settle(const std::string& cmd, const Message& message) {
    try {
      const std::optional<std::int64_t> entry = integerField(message, "entry");
      if (!entry || *entry < 0) throw std::invalid_argument(cmd + " needs an entry number");
      if (cmd == "commit") {
        auto hash = message.find("hash");
        const bool named = hash != message.end() && hash->is_binary();
        writer_.commitEntry(static_cast<std::size_t>(*entry), named ? ByteSpan(hash->get_binary()) : ByteSpan());
      } else {
        writer_.abortEntry(static_cast<std::size_t>(*entry));
      }
    } catch (const std::exception& e) {
      ++appendErrors_;
      std::cerr << "PackWriterIsolate: " << oneLineText(cmd) << " failed: " << oneLineText(e.what()) << "\n";
    }
  }

  // `first` and the appends right behind it in the inbox. In pack file mode
  // their bodies go into the file with one write; a message that is not an
  // append ends the burst and is handled next, in its turn.
  void appendBurst(Message first) {
    std::vector<Message> burst;
    burst.push_back(std::move(first));
    std::size_t bytes = bodySize(burst.back());
    if (!writer_.packFilePath().empty()) {
      while (burst.size() < kGatherBodies && bytes < kGatherBytes) {
        std::optional<Message> next = context_.inbox().tryReceive();
        if (!next) break;
        if (!next->is_object() || textField(*next, "cmd") != "append") {
          held_ = std::move(next);
          break;
        }
        bytes += bodySize(*next);
        burst.push_back(std::move(*next));
      }
    }
    std::vector<PackWriter::ChunkToAppend> chunks;
    chunks.reserve(burst.size());
    std::int64_t credit = 0;
    for (Message& message : burst) {
      credit += integerField(message, "credit").value_or(0);
      try {
        auto hash = message.find("hash");
        auto body = message.find("body");
        if (hash == message.end() || body == message.end() || !hash->is_binary() || !body->is_binary()) {
          throw std::invalid_argument("append message values are not byte arrays");
        }
        // Checked here so that one wrong id fails only its own body.
        if (hash->get_binary().size() != kChunkHashSize) {
          throw InvalidArgumentError("hash.length", "must be exactly 32 bytes (raw SHA-256)",
                                     std::to_string(hash->get_binary().size()));
        }
        // The body moves out of the message: the worker owns it already.
        chunks.push_back(PackWriter::ChunkToAppend{std::move(static_cast<Bytes&>(body->get_binary())),
                                                   ByteSpan(hash->get_binary()),
                                                   integerField(message, "plaintextSize")});
      } catch (const std::exception& e) {
        appendFailed(1, e, bodySize(message));
      }
    }
    writeChunks(chunks, credit);
  }

  // The queued appends, written in bursts of the same bounds as the inbox's.
  void takeQueue() {
    if (!queue_) return;
    std::vector<PackAppendQueue::Append> appends = queue_->takeAll();
    std::vector<PackWriter::ChunkToAppend> chunks;
    std::int64_t credit = 0;
    std::size_t bytes = 0;
    for (PackAppendQueue::Append& append : appends) {
      credit += append.credit;
      if (append.hash.size() != kChunkHashSize) {
        appendFailed(1,
                     InvalidArgumentError("hash.length", "must be exactly 32 bytes (raw SHA-256)",
                                          std::to_string(append.hash.size())),
                     static_cast<std::int64_t>(append.body.size()));
        continue;
      }
      bytes += append.body.size();
      chunks.push_back(PackWriter::ChunkToAppend{std::move(append.body), ByteSpan(append.hash), append.plaintextSize});
      const bool full = chunks.size() >= kGatherBodies || bytes >= kGatherBytes;
      if (full || writer_.packFilePath().empty()) {
        writeChunks(chunks, credit);
        keepBodies(chunks);
        chunks.clear();
        credit = 0;
        bytes = 0;
      }
    }
    writeChunks(chunks, credit);
    keepBodies(chunks);
  }

  // The bodies a pack file holds now go back to the queue for the senders'
  // next ones; the writer keeps those it holds in memory (no pack file).
  void keepBodies(std::vector<PackWriter::ChunkToAppend>& chunks) {
    if (writer_.packFilePath().empty()) return;
    for (PackWriter::ChunkToAppend& c : chunks) queue_->keepSpare(std::move(c.body));
  }

  void writeChunks(std::vector<PackWriter::ChunkToAppend>& chunks, std::int64_t credit) {
    if (writer_.packFilePath().empty()) {
      for (PackWriter::ChunkToAppend& c : chunks) {
        const auto size = static_cast<std::int64_t>(c.body.size());
        try {
          writer_.appendChunk(std::move(c.body), c.hash, c.plaintextSize);
        } catch (const std::exception& e) {
          appendFailed(1, e, size);
        }
      }
    } else if (!chunks.empty()) {
      try {
        writer_.appendChunks(chunks);
      } catch (const std::exception& e) {
        std::int64_t bytes = 0;
        for (const PackWriter::ChunkToAppend& c : chunks) bytes += static_cast<std::int64_t>(c.body.size());
        appendFailed(static_cast<std::int64_t>(chunks.size()), e, bytes);
      }
    }
    // Receipts are gathered while appends keep arriving and sent before the
    // worker waits or answers anything: one wake-up of the handle per burst,
    // not per body.
    pendingCredit_ += credit;
    if (pendingCredit_ >= kCreditBatchBytes) sendCredit();
  }

  static std::size_t bodySize(const Message& message) {
    auto body = message.find("body");
    return body != message.end() && body->is_binary() ? body->get_binary().size() : 0;
  }

  // `bytes`: the failed bodies' length, which the pack would have needed.
  void appendFailed(std::int64_t bodies, const std::exception& e, std::int64_t bytes) {
    appendErrors_ += bodies;
    failedBodyBytes_ += bytes;
    if (firstAppendError_.empty()) firstAppendError_ = e.what();
    if (const auto* fsError = dynamic_cast<const FileSystemError*>(&e)) {
      outOfSpace_ = outOfSpace_ || fsError->osError() == ENOSPC || fsError->osError() == EDQUOT;
    }
    // Said once: every later body fails the same way (a full disk fails
    // each one), and the run's refusal counts them all.
    if (appendErrors_ == bodies) {
      std::cerr << "PackWriterIsolate: append failed: "
                << (outOfSpace_ ? "the destination's disk is full (" + std::string(e.what()) + ")" : std::string(e.what()))
                << "; later failed appends are counted, not repeated\n";
    }
  }

  void sendCredit() {
    if (pendingCredit_ == 0) return;
    context_.send(Message{{"type", "credit"}, {"bytes", pendingCredit_}});
    pendingCredit_ = 0;
  }

  std::optional<Message> nextMessage() {
    if (held_) return std::exchange(held_, std::nullopt);
    if (std::optional<Message> waiting = context_.inbox().tryReceive()) return waiting;
    sendCredit();
    return context_.inbox().receive();
  }

  Message readPack(const Message& message) {
    const std::optional<std::int64_t> streamId = integerField(message, "streamId");
    const std::optional<std::int64_t> max = integerField(message, "max");
    auto it = streamId ? streams_.find(*streamId) : streams_.end();
    if (it == streams_.end()) throw std::invalid_argument("no open pack stream with that id");
    if (!max || *max < 1) throw std::invalid_argument("read_pack needs a positive max");
    Bytes block(static_cast<std::size_t>(*max));
    block.resize(it->second.read(block.data(), block.size()));
    return Message{{"bytes", binaryValue(std::move(block))}};
  }

  void tryBuildIdx() {
    try {
      writer_.buildIdxBytes();
    } catch (const std::exception& e) {
      std::cerr << "PackWriterIsolate: index build failed: " << oneLineText(e.what()) << "\n";
    }
  }

  template <typename Build>
  void answer(std::int64_t requestId, Build build) {
    Message fields;
    try {
      fields = build();
    } catch (const std::exception& e) {
      fields = Message{{"error", e.what()}};
    }
    reply(requestId, std::move(fields));
  }

  void reply(std::int64_t requestId, Message fields) {
    sendCredit();
    fields["requestId"] = requestId;
    context_.send(std::move(fields));
  }

  WorkerContext& context_;
  PackWriter writer_;
  std::shared_ptr<PackAppendQueue> queue_;
  std::int64_t appendErrors_ = 0;
  std::int64_t failedBodyBytes_ = 0;
  bool outOfSpace_ = false;            // an append failed for want of space
  std::string firstAppendError_;
  std::int64_t pendingCredit_ = 0;
  std::map<std::int64_t, PackStream> streams_;
  std::optional<Message> held_;  // the message that ended a burst of appends
};

}  // namespace

void PackAppendQueue::keepSpare(Bytes body) {
  const std::size_t room = body.capacity();
  if (room == 0) return;
  body.clear();
  std::lock_guard lock(mu_);
  if (spare_.size() >= kSpareBodies || spareBytes_ + room > kSpareBytes) return;  // freed here
  spare_.push_back(std::move(body));
  spareBytes_ += room;
}

Bytes PackAppendQueue::bodyFor(std::size_t bytes) {
  const std::size_t most = bytes + bytes / 4 + 512;
  {
    std::lock_guard lock(mu_);
    for (Bytes& kept : spare_) {
      const std::size_t room = kept.capacity();
      if (room < bytes || room > most) continue;
      Bytes body = std::move(kept);
      if (&kept != &spare_.back()) kept = std::move(spare_.back());
      spare_.pop_back();
      spareBytes_ -= room;
      return body;
    }
  }
  Bytes body;
  body.reserve(bytes);
  return body;
}

std::size_t PackAppendQueue::spareBodies() {
  std::lock_guard lock(mu_);
  return spare_.size();
}

void runPackWriterWorker(WorkerContext& context, const PackWriterOptions& options,
                         std::shared_ptr<PackAppendQueue> queue) {
  PackWriterWorker(context, options, std::move(queue)).run();
}

}  // namespace corvane
