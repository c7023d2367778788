/*
 * Each byte given to feed() is checked as UTF-8, then either joins the current line or ends it.
 * Ended lines go to endLine(), which gathers data payloads until a blank line hands them to the
 * handler. The members carry the state from one call to the next, and finish() belongs after the
 * last feed().
 */
#include "cli/sse_reader.h"

#include "common/errors.h"
#include "net/http_transport.h"

namespace corvane {

namespace {

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

}  // namespace

SseReader::SseReader(EventHandler onEvent) : onEvent_(std::move(onEvent)) {}

void SseReader::checkUtf8(std::uint8_t byte) {
  const bool continuation = (byte & 0xC0) == 0x80;
  if (continuationLeft_ > 0) {
    if (!continuation) throw FormatError("Malformed UTF-8 in the event stream at byte " + std::to_string(offset_));
    --continuationLeft_;
    return;
  }
  if (byte < 0x80) return;
  if (byte >= 0xC2 && byte <= 0xDF) {
    // The lead byte sets how many continuation bytes must follow: 0xE2 sets 2, so the next two
    // must lie in 0x80 to 0xBF.
    continuationLeft_ = 1;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    continuationLeft_ = 2;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    continuationLeft_ = 3;
  } else {
    throw FormatError("Malformed UTF-8 in the event stream at byte " + std::to_string(offset_));
  }
}

void SseReader::endLine() {
  if (line_.empty()) {
    // A blank line dispatches the event gathered so far (if it had data).
    std::vector<std::string> data;
    // Emptied before the handler runs, so the next event starts clean even if the handler throws.
    data.swap(data_);
    dataBytes_ = 0;
    if (!data.empty() && !onEvent_(data)) stopped_ = true;
    return;
  }
  if (line_.rfind("data:", 0) == 0) {
    // Counts the whole line before trimming, prefix included: "data: hi" adds 8.
    dataBytes_ += line_.size();
    if (dataBytes_ > kEventLineCap) throw ReplyTooLargeError(kEventLineCap);
    data_.push_back(trimmed(line_.substr(5)));
  }
  line_.clear();
}

bool SseReader::feed(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size && !stopped_; ++i, ++offset_) {
    const std::uint8_t byte = data[i];
    checkUtf8(byte);
    // Without this, the LF of "data: a\r\n" would pass for a blank line and dispatch the event
    // early.
    if (byte == '\n' && lastWasCr_) {
      lastWasCr_ = false;  // the LF of a CR LF pair: the line already ended
      continue;
    }
    lastWasCr_ = byte == '\r';
    if (byte == '\r' || byte == '\n') {
      endLine();
    } else {
      if (line_.size() >= kEventLineCap) throw ReplyTooLargeError(kEventLineCap);
      line_ += static_cast<char>(byte);
    }
  }
  return !stopped_;
}

void SseReader::finish() {
  if (continuationLeft_ > 0 && !stopped_) {
    throw FormatError("Malformed UTF-8 in the event stream: the last character is cut off");
  }
}

}  // namespace corvane
