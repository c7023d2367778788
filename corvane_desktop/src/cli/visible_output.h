#pragma once
// Every byte the command line prints reaches the terminal under one rule:
// the visible-text rule of common/visible_text.h (the one the account texts
// use). File and set names, paths, server and provider texts, update notes
// and log lines may hold ESC sequences (clear the screen, rewrite the window
// title, write the clipboard with OSC 52), BEL, a carriage return that
// overwrites what was printed, C1 controls or bytes that are not UTF-8; all
// of them are shown as escapes a reader can see ("\x1b", "\u009b", "\xff").
// Tab and line feed pass as they are.
//
// CliRunner installs the rule once on standard output and standard error for
// the whole command (VisibleOutputScope), so every command and every service
// line printed while it runs gets it, whoever wrote the line. The tool's own
// terminal controls (the carriage return of a progress line) go out through
// writeTerminalControl, the only way past the rule.
//
// Thread-safe: services print from worker threads; writes are serialised.
// Cost: one pass over each write; at most three bytes are held back (the
// start of a character, or a carriage return, cut by the end of a write).

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace corvane {

// A stream buffer that applies the visible-text rule to what passes through
// it on its way to `target`.
class VisibleTextBuffer : public std::streambuf {
 public:
  explicit VisibleTextBuffer(std::streambuf* target);
  ~VisibleTextBuffer() override;
  VisibleTextBuffer(const VisibleTextBuffer&) = delete;
  VisibleTextBuffer& operator=(const VisibleTextBuffer&) = delete;

  // Writes `control` as it is (after what was written before it).
  void writeControl(std::string_view control);

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  // Passes the complete characters of pending_ + `bytes` on, made visible;
  // keeps a trailing incomplete character unless `all`.
  void pass(std::string_view bytes, bool all);

  std::mutex mutex_;
  std::streambuf* target_;
  std::string pending_;
};

// Installs a VisibleTextBuffer in front of `stream`'s buffer for its
// lifetime and puts the old buffer back on destruction.
class VisibleOutputScope {
 public:
  explicit VisibleOutputScope(std::ostream& stream);
  ~VisibleOutputScope();
  VisibleOutputScope(const VisibleOutputScope&) = delete;
  VisibleOutputScope& operator=(const VisibleOutputScope&) = delete;

 private:
  std::ostream& stream_;
  std::streambuf* previous_;
  VisibleTextBuffer buffer_;
};

// Writes one of the tool's own terminal controls ("\r" to return to the
// start of a progress line) to `out`, past the visible-text rule when `out`
// has it.
void writeTerminalControl(std::ostream& out, std::string_view control);

}  // namespace corvane
