#include "services/catalog/pack_writer_worker.h"

#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <string>

namespace corvane {

namespace {

// Receipts held back at most this many bytes, so a full window never waits
// for a burst to end.
constexpr std::int64_t kCreditBatchBytes = 1 << 20;

class PackWriterWorker {
 public:
  PackWriterWorker(WorkerContext& context, const PackWriterOptions& options)
      : context_(context), writer_(options) {}

  void run() {
    context_.send(Message{{"type", "ready"}});
    while (std::optional<Message> message = nextMessage()) {
      if (!message->is_object()) continue;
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
    if (cmd == "append") return append(message);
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
                         {"appendErrors", appendErrors_ + static_cast<std::int64_t>(writer_.pendingCount())}});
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
      std::cerr << "PackWriterIsolate: " << cmd << " failed: " << e.what() << "\n";
    }
  }

  void append(Message& message) {
    std::int64_t credit = integerField(message, "credit").value_or(0);
    try {
      auto hash = message.find("hash");
      auto body = message.find("body");
      if (hash == message.end() || body == message.end() || !hash->is_binary() || !body->is_binary()) {
        throw std::invalid_argument("append message values are not byte arrays");
      }
      std::optional<std::int64_t> plaintextSize = integerField(message, "plaintextSize");
      // The body moves out of the message: the worker owns it already.
      Bytes bodyBytes = std::move(static_cast<Bytes&>(body->get_binary()));
      writer_.appendChunk(std::move(bodyBytes), ByteSpan(hash->get_binary()), plaintextSize);
    } catch (const std::exception& e) {
      ++appendErrors_;
      std::cerr << "PackWriterIsolate: append failed: " << e.what() << "\n";
    }
    // Receipts are gathered while appends keep arriving and sent before the
    // worker waits or answers anything: one wake-up of the handle per burst,
    // not per body.
    pendingCredit_ += credit;
    if (pendingCredit_ >= kCreditBatchBytes) sendCredit();
  }

  void sendCredit() {
    if (pendingCredit_ == 0) return;
    context_.send(Message{{"type", "credit"}, {"bytes", pendingCredit_}});
    pendingCredit_ = 0;
  }

  std::optional<Message> nextMessage() {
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
      std::cerr << "PackWriterIsolate: index build failed: " << e.what() << "\n";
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
  std::int64_t appendErrors_ = 0;
  std::int64_t pendingCredit_ = 0;
  std::map<std::int64_t, PackStream> streams_;
};

}  // namespace

void runPackWriterWorker(WorkerContext& context, const PackWriterOptions& options) {
  PackWriterWorker(context, options).run();
}

}  // namespace corvane
