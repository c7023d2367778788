#include "cli/cli_output.h"

#include <cstdio>
#include <ostream>

#include "common/errors.h"
#include "common/visible_text.h"
#include "services/scheduling/due_rule.h"

namespace corvane {

std::string terminalSafeJson(const Json& value, int indent) {
  // Non-ASCII characters go out as they are; an invalid UTF-8 sequence is
  // replaced rather than aborting the output. JSON escapes only C0 controls,
  // so DEL and the C1 controls (U+0080..U+009F), which a terminal may act on,
  // are escaped here: the document means the same and shows safely.
  const std::string text = value.dump(indent, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x7F) {
      out += "\\u007f";
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void output(CliContext& ctx, const Json& map) { output(ctx, map, ctx.out()); }

void output(CliContext& ctx, const Json& map, std::ostream& out) {
  if (ctx.json()) {
    out << terminalSafeJson(map, 2) << '\n';
  } else {
    // Values may hold a server's text, a name or a path: its control
    // characters are shown, not obeyed, and each entry stays one line.
    for (auto it = map.begin(); it != map.end(); ++it) {
      out << oneLineText(it.key()) << ": " << oneLineText(plainText(it.value())) << '\n';
    }
  }
  out.flush();
}

void errorOut(CliContext& ctx, const std::string& message) { output(ctx, Json{{"error", message}}); }

void errorOut(CliContext& ctx, const std::string& message, std::ostream& to) { output(ctx, Json{{"error", message}}, to); }

std::string exceptionText(const std::exception& e) {
  if (auto* state = dynamic_cast<const StateError*>(&e)) return "Bad state: " + state->message();
  if (auto* arg = dynamic_cast<const InvalidArgumentError*>(&e)) {
    return arg->name().empty() ? "Invalid argument(s): " + arg->message() : std::string(arg->what());
  }
  return e.what();
}

std::string exceptionText(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return exceptionText(e);
  } catch (...) {
    return "unknown error";
  }
}

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string formatBytes(std::int64_t bytes) {
  if (bytes < 1) return "0 B";
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  return fixed(value, value >= 100 ? 0 : 1) + " " + kUnits[unit];
}

std::string megabytes(std::int64_t bytes) { return fixed(static_cast<double>(bytes) / 1048576.0, 1); }

std::string seconds(std::int64_t ms) { return fixed(static_cast<double>(ms) / 1000.0, 1); }

std::string plainText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::array: {
      std::string s = "[";
      bool first = true;
      for (const Json& v : value) {
        s += (first ? "" : ", ") + plainText(v);
        first = false;
      }
      return s + "]";
    }
    case Json::value_t::object: {
      std::string s = "{";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        s += (first ? "" : ", ") + it.key() + ": " + plainText(it.value());
        first = false;
      }
      return s + "}";
    }
    default:
      return value.dump();
  }
}

std::size_t textWidth(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A cell of a table is one line: names and server texts in it show their
// line feeds and bidi controls as escapes (oneLineText).
std::string padRight(const std::string& cell, std::size_t width) {
  const std::string text = oneLineText(cell);
  const std::size_t w = textWidth(text);
  return w >= width ? text : text + std::string(width - w, ' ');
}

std::string cutTo(const std::string& cell, std::size_t width) {
  const std::string text = oneLineText(cell);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == width) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

std::string timeText(const IsoTime& time, bool local) {
  std::string s = (local ? time.toLocal() : time).toIsoString();
  auto t = s.find('T');
  if (t != std::string::npos) s[t] = ' ';
  return s;
}

std::string futureMark(const IsoTime& time) {
  return datedInFuture(time.time, std::chrono::system_clock::now()) ? " (future)" : "";
}

}  // namespace corvane
