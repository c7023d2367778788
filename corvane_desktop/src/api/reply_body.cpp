/*
 * Turns a reply's bytes into UTF-8 text, then into JSON, and builds the requests that go the other
 * way. Text that is not JSON comes back as an empty optional, so callers choose between failing
 * and falling back. The functions keep no state.
 */
#include "api/reply_body.h"

#include <algorithm>
#include <cctype>

#include "common/bounded_json.h"

namespace corvane {

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Returns the charset in lower case without quotes, or an empty text when none is named. For
// example, 'text/html; Charset="UTF-8"; x=1' gives "utf-8".
std::string charsetOf(const HttpResponse& response) {
  std::string type = lower(response.header("Content-Type").value_or(""));
  auto pos = type.find("charset=");
  if (pos == std::string::npos) return "";
  std::string cs = type.substr(pos + 8);
  cs = cs.substr(0, cs.find(';'));
  cs.erase(std::remove(cs.begin(), cs.end(), '"'), cs.end());
  while (!cs.empty() && std::isspace(static_cast<unsigned char>(cs.back()))) cs.pop_back();
  return cs;
}
}  // namespace

std::string replyText(const HttpResponse& response) {
  std::string cs = charsetOf(response);
  if (cs == "iso-8859-1" || cs == "latin1" || cs == "latin-1" || cs == "us-ascii" || cs == "windows-1252") {
    std::string out;
    out.reserve(response.body.size());
    for (std::uint8_t b : response.body) {
      if (b < 0x80) {
        out += static_cast<char>(b);
      } else {
        // A byte from 0x80 up becomes two UTF-8 bytes: 0xE9 gives 0xC3 and 0xA9.
        out += static_cast<char>(0xC0 | (b >> 6));
        out += static_cast<char>(0x80 | (b & 0x3F));
      }
    }
    return out;
  }
  return toString(response.body);
}

std::optional<Json> parseJson(const std::string& text) {
  // The false argument turns syntax errors into a discarded value instead of an exception.
  Json value = parseBoundedJson<Json>(text, {}, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> parseJsonObject(const std::string& text) {
  auto value = parseJson(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// The order of the keys is the order of preference. A key that is absent, not a text or empty is
// passed over, and a value that is not an object gives nothing.
std::optional<std::string> firstText(const Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return std::nullopt;
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

HttpRequest jsonRequest(const std::string& method, const std::string& url, HttpHeaders headers,
                        const std::optional<Json>& body, std::chrono::milliseconds timeout,
                        std::chrono::milliseconds connectTimeout) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    // Invalid UTF-8 in a text is replaced while dumping; the default handling would throw instead.
    // Without a body, no content type is added either.
    request.body = toBytes(body->dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  request.timeout = timeout;
  request.connectTimeout = connectTimeout;
  request.maxBodyBytes = kAccountReplyCap;
  return request;
}

}  // namespace corvane
