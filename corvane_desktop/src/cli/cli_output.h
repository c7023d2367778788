#pragma once
// The output conventions shared by every command of the command-line tool.
//
//  - output(): a result map; JSON mode prints it as one indented JSON
//    document (two blanks per level, non-ASCII characters as they are, every
//    control character escaped), text mode one "<key>: <value>" line per
//    entry in insertion order, each one line with control characters, line
//    feeds and bidi controls made visible (oneLineText). Commands pass only
//    error maps to it in text mode: "error: <message>". Everything else a
//    command prints passes the visible-text rule on its way out
//    (visible_output.h: CliRunner installs it on standard output and
//    standard error), which keeps line feeds: a name, path or server text a
//    command formats into a line goes through oneLineText (or padRight and
//    cutTo, whose cells are one line) so that it cannot start a line of its
//    own.
//  - errorOut(): output({"error": message}).
//  - exceptionText(): an exception's plain text form as users see it:
//    "Bad state: <message>" for a StateError, "Invalid argument(s):
//    <message>" for an unnamed InvalidArgumentError, the error's own text
//    form otherwise ("ApiException(401): ...", "IntegrityError: ...").
//  - formatBytes(): "0 B" below 1, else the value in B/KB/MB/GB/TB (steps of
//    1024, TB at most) with one decimal below 100 and none from 100 on.
//  - text helpers: padding by characters (not bytes) and fixed decimals.
// Stateless; any thread.

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <string>

#include "cli/cli_context.h"
#include "models/iso_time.h"
#include "models/json_reading.h"

namespace corvane {

void output(CliContext& ctx, const Json& map);
// The same, printed to `to` (standard error for a command whose errors go there).
void output(CliContext& ctx, const Json& map, std::ostream& to);
// A JSON document as output() prints it: DEL and C1 controls escaped too.
std::string terminalSafeJson(const Json& value, int indent);
void errorOut(CliContext& ctx, const std::string& message);
void errorOut(CliContext& ctx, const std::string& message, std::ostream& to);

std::string exceptionText(const std::exception& e);
// The same for an exception held in a pointer ("unknown error" for a non-std one).
std::string exceptionText(const std::exception_ptr& error);

std::string formatBytes(std::int64_t bytes);

// A JSON value in its plain text form: texts unquoted, null as "null",
// lists as "[a, b]", maps as "{k: v}".
std::string plainText(const Json& value);

// Number of characters (UTF-8 code points) of a text.
std::size_t textWidth(const std::string& text);
// The text as one line (oneLineText) followed by blanks up to `width`
// characters; longer texts stay whole.
std::string padRight(const std::string& cell, std::size_t width);
// The first `width` characters of a text shown as one line (oneLineText).
std::string cutTo(const std::string& cell, std::size_t width);
// `value` with `decimals` digits after the point, rounded.
std::string fixed(double value, int decimals);
// Bytes as megabytes (bytes / 1048576) with one decimal.
std::string megabytes(std::int64_t bytes);
// Seconds of a millisecond count with one decimal.
std::string seconds(std::int64_t ms);
// "s" unless the count is 1.
inline const char* plural(std::int64_t n) { return n == 1 ? "" : "s"; }

// A time as the tool prints it: "YYYY-MM-DD HH:MM:SS.mmm" (local) or with a
// trailing "Z" for a UTC time; `local` converts to local time first.
std::string timeText(const IsoTime& time, bool local = false);
// " (future)" after a run's time that lies ahead of this machine's clock (a
// clock that was ahead wrote it; the schedule counts it as no run), else "".
std::string futureMark(const IsoTime& time);

}  // namespace corvane
