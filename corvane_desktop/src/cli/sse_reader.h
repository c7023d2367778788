#pragma once
// SseReader: splits a server-sent event stream into events as its bytes
// arrive, in pieces cut anywhere (an event across two pieces, two events in
// one, a character or a CR LF pair split between pieces).
//
// Lines end with LF, CR LF or CR, as the event-stream format allows; an empty
// line ends an event. Each "data:" line of an event is handed on by itself
// (several data lines are not joined), its payload trimmed of white space.
// Whatever is left when the stream ends is not an event (it never saw its
// blank line) and is dropped. The bytes must be UTF-8: a malformed sequence,
// also one cut off by the end of the stream, raises FormatError.
//
// A line longer than kEventLineCap, or data lines of one event that together
// pass it, raise ReplyTooLargeError ("the server's reply is larger than
// 1 MiB"): memory stays flat however the stream is shaped, while a stream of
// any number of small events is read to its end.
//
// One stream per reader; one thread.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvane {

// The longest event line (and the most data of one event) a reader holds.
inline constexpr std::size_t kEventLineCap = 1024 * 1024;

class SseReader {
 public:
  // Gets the data payloads of one event, in order; returns false to stop
  // reading (feed() then returns false and ignores the rest of its piece).
  using EventHandler = std::function<bool(const std::vector<std::string>& dataPayloads)>;

  explicit SseReader(EventHandler onEvent);

  // Returns false once the handler asked to stop.
  bool feed(const std::uint8_t* data, std::size_t size);
  // The stream ended: checks that no character was cut off.
  void finish();

 private:
  void endLine();
  void checkUtf8(std::uint8_t byte);

  EventHandler onEvent_;
  std::string line_;
  std::vector<std::string> data_;
  std::size_t dataBytes_ = 0;
  bool lastWasCr_ = false;
  bool stopped_ = false;
  int continuationLeft_ = 0;
  std::uint64_t offset_ = 0;
};

}  // namespace corvane
