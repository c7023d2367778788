#include "cli/visible_output.h"

#include "common/visible_text.h"

namespace corvane {

namespace {

// Length of the character a UTF-8 lead byte starts (1 for ASCII and for a
// byte that starts none, which the rule escapes on its own).
std::size_t leadLength(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return 2;
  if (byte >= 0xE0 && byte <= 0xEF) return 3;
  if (byte >= 0xF0 && byte <= 0xF4) return 4;
  return 1;
}

// Where the trailing incomplete character of `bytes` starts (bytes.size()
// when the text ends on a whole character).
std::size_t incompleteTail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto byte = static_cast<unsigned char>(bytes[n - back]);
    if ((byte & 0xC0) != 0x80) return leadLength(byte) > back ? n - back : n;
  }
  return n;
}

}  // namespace

VisibleTextBuffer::VisibleTextBuffer(std::streambuf* target) : target_(target) {}

VisibleTextBuffer::~VisibleTextBuffer() {
  std::lock_guard lock(mutex_);
  pass({}, true);
  target_->pubsync();
}

void VisibleTextBuffer::pass(std::string_view bytes, bool all) {
  std::string text = std::move(pending_);
  pending_.clear();
  text.append(bytes);
  std::size_t end = all ? text.size() : incompleteTail(text);
  // A carriage return at the end may be the first half of a CRLF line end.
  if (!all && end > 0 && end == text.size() && text[end - 1] == '\r') --end;
  pending_ = text.substr(end);
  if (end == 0) return;
  // A CRLF line end (Windows tools' output) passes as it is: it cannot
  // overwrite what was printed. Every other carriage return is made visible.
  std::string shown;
  const std::string_view whole = std::string_view(text).substr(0, end);
  std::size_t from = 0;
  for (std::size_t crlf = whole.find("\r\n"); crlf != std::string_view::npos; crlf = whole.find("\r\n", from)) {
    shown += visibleText(whole.substr(from, crlf - from));
    shown += "\r\n";
    from = crlf + 2;
  }
  shown += visibleText(whole.substr(from));
  target_->sputn(shown.data(), static_cast<std::streamsize>(shown.size()));
}

void VisibleTextBuffer::writeControl(std::string_view control) {
  std::lock_guard lock(mutex_);
  pass({}, true);
  target_->sputn(control.data(), static_cast<std::streamsize>(control.size()));
}

VisibleTextBuffer::int_type VisibleTextBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  std::lock_guard lock(mutex_);
  pass(std::string_view(&byte, 1), false);
  return c;
}

std::streamsize VisibleTextBuffer::xsputn(const char* s, std::streamsize n) {
  std::lock_guard lock(mutex_);
  pass(std::string_view(s, static_cast<std::size_t>(n)), false);
  return n;
}

int VisibleTextBuffer::sync() {
  std::lock_guard lock(mutex_);
  return target_->pubsync();
}

VisibleOutputScope::VisibleOutputScope(std::ostream& stream)
    : stream_(stream), previous_(stream.rdbuf()), buffer_(previous_) {
  stream_.flush();
  stream_.rdbuf(&buffer_);
}

VisibleOutputScope::~VisibleOutputScope() {
  stream_.flush();
  stream_.rdbuf(previous_);
}

void writeTerminalControl(std::ostream& out, std::string_view control) {
  if (auto* visible = dynamic_cast<VisibleTextBuffer*>(out.rdbuf())) {
    out.flush();
    visible->writeControl(control);
  } else {
    out << control;
  }
}

}  // namespace corvane
