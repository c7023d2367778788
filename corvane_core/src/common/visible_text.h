#pragma once
// Text that came from a server, made safe to show on a terminal or in a log
// line. A server's text may hold bytes a terminal acts on instead of showing:
// ESC sequences that erase the line, set the window title or write the
// clipboard (OSC 52), a carriage return that overwrites what was printed, NUL,
// C1 controls (U+0080-U+009F, which some terminals take as escape sequences
// too), bidi controls that reorder what follows them on the line (U+202A-
// U+202E, U+2066-U+2069, U+200E, U+200F, U+061C) and bytes that are not
// UTF-8 at all. Every such character is shown as an escape a reader can see
// ("\x1b", "\x0d", "\u009b", "\u202e", "\xff"); tab and
// line feed stay as they are (a line feed may be escaped too), and so does
// every other character.
//
// Error texts from a server may also be huge (a 50 MiB "error" field, an HTML
// page answered with 503): `shownServerText` cuts them to a sane length and
// says how much was left out. It shows them as one line (oneLineText): they
// are always part of a message.
//
// Stateless; any thread. Cost: one pass over the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// Bytes of a server's error text that are shown before it is cut.
inline constexpr std::size_t kServerTextShown = 2000;

enum class LineFeeds { keep, escape };

// The text with every control character and every byte that is not part of
// valid UTF-8 made visible, as described above.
std::string visibleText(std::string_view text, LineFeeds lineFeeds = LineFeeds::keep);

// A value shown inside one line of text (a set, file or destination name, a
// path, a server's message, an error text): visibleText with its line feeds
// escaped too, so that it can neither start a line of its own (a forged "✓"
// line) nor reorder the line it is in. What a command prints as one line, a
// log writes as one entry: every value formatted into such a line passes
// here.
std::string oneLineText(std::string_view text);

// oneLineText of at most `maxBytes` bytes of `text` (cut at a character
// boundary), followed by " … (<n> more bytes left out)" when it was cut.
// `totalBytes`, when larger than the text, is the size of the whole text of
// which `text` is the start (the rest was never read).
std::string shownServerText(std::string_view text, std::size_t maxBytes = kServerTextShown,
                            std::uint64_t totalBytes = 0);

// A byte count as "<n> MiB", "<n> KiB" or "<n> bytes", whichever divides it.
std::string byteCapText(std::uint64_t bytes);

}  // namespace corvane
