/*
 * Turns Json values and cmdlet failures into the text Windows PowerShell would print.
 * psJsonPipeline picks the shape from the number of items, psJson starts the recursive write at
 * depth 0, and write leaves strings and other plain values to scalar and quote. Line ends are
 * literal CRLF, whatever the platform.
 */
#include "core/ps_output.h"

#include <algorithm>
#include <cstdio>

namespace winsim {

namespace {

std::string quote(const std::string& s) {
  std::string out = "\"";
  // Unsigned matters here: the bytes of a UTF-8 sequence, such as C3 BC for ü, are then above 0x20
  // and pass through, while as negative signed values they would be escaped like control
  // characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\'': out += "\\u0027"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string scalar(const Json& v) {
  if (v.is_string()) return quote(v.get<std::string>());
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

// Appends v to out. The caller has already indented the first line, so write indents just the
// inner lines and the closing bracket; at depth 2 that bracket follows 8 spaces.
void write(const Json& v, bool compress, int depth, std::string& out) {
  const std::string nl = compress ? "" : "\r\n";
  auto indent = [&](int d) {
    if (!compress) out.append(static_cast<std::size_t>(d) * 4, ' ');
  };
  if (v.is_object()) {
    if (v.empty()) {
      // Two line ends leave a blank line between the brackets of an empty object; when
      // compressing, nl is empty and the result is {}.
      out += "{" + nl + nl;
      indent(depth);
      out += "}";
      return;
    }
    out += "{" + nl;
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += "," + nl;
      first = false;
      indent(depth + 1);
      out += quote(it.key()) + (compress ? ":" : ":  ");
      write(it.value(), compress, depth + 1, out);
    }
    out += nl;
    indent(depth);
    out += "}";
    return;
  }
  if (v.is_array()) {
    if (v.empty()) {
      out += "[" + nl + nl;
      indent(depth);
      out += "]";
      return;
    }
    out += "[" + nl;
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += "," + nl;
      first = false;
      indent(depth + 1);
      write(e, compress, depth + 1, out);
    }
    out += nl;
    indent(depth);
    out += "]";
    return;
  }
  out += scalar(v);
}

}  // namespace

std::string psJson(const Json& value, bool compress) {
  std::string out;
  write(value, compress, 0, out);
  return out;
}

std::string psJsonPipeline(const std::vector<Json>& items, bool compress) {
  if (items.empty()) return "";
  if (items.size() == 1) return psJson(items[0], compress) + "\r\n";
  return psJson(Json(items), compress) + "\r\n";
}

std::string psLine(const std::string& text) { return text + "\r\n"; }

std::string psError(const std::string& cmdlet, const std::string& message, const std::string& script,
                    const std::string& category, const std::string& errorId) {
  std::string firstLine = script.substr(0, script.find('\n'));
  std::string out = cmdlet + " : " + message + "\r\n";
  out += "At line:1 char:1\r\n";
  out += "+ " + firstLine + "\r\n";
  // The underline is as long as the echoed line in bytes, held between 1 and 80: 14 for Get-VM -Id
  // 'x', 1 for an empty script.
  out += "+ " + std::string(std::max<std::size_t>(1, std::min<std::size_t>(firstLine.size(), 80)), '~') + "\r\n";
  out += "    + CategoryInfo          : " + category + "\r\n";
  out += "    + FullyQualifiedErrorId : " + errorId + "\r\n";
  out += " \r\n";
  return out;
}

}  // namespace winsim
