#pragma once
// Reading the JSON replies of the account backend and building its JSON
// requests. Stateless; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "models/json_reading.h"
#include "net/http_transport.h"

namespace corvane {

// The largest reply of the account service held in memory: far above any
// legitimate one (a list of 500 reports is a few MiB). A longer reply ends the
// request with "the server's reply is larger than 64 MiB".
inline constexpr std::uint64_t kAccountReplyCap = 64ull * 1024 * 1024;

// The body as UTF-8 text: decoded by the charset the content type names
// (ISO-8859-1/Latin-1 and US-ASCII are converted), UTF-8 when it names none.
std::string replyText(const HttpResponse& response);

// The body parsed as a JSON value, or nothing when it is not JSON. A body
// nested deeper than 100 levels, or larger than 64 MiB once parsed, raises
// JsonTooComplexError (bounded_json.h): it is JSON, but none to act on.
std::optional<Json> parseJson(const std::string& text);
// The body parsed as a JSON object, or nothing when it is not one.
std::optional<Json> parseJsonObject(const std::string& text);

// The first of `keys` whose value is a non-empty text, else nothing.
std::optional<std::string> firstText(const Json& object, std::initializer_list<const char*> keys);

// A request with the given method, address and headers; a body, when given,
// is sent as UTF-8 JSON with "Content-Type: application/json; charset=utf-8".
// The reply is capped at kAccountReplyCap.
HttpRequest jsonRequest(const std::string& method, const std::string& url, HttpHeaders headers,
                        const std::optional<Json>& body, std::chrono::milliseconds timeout,
                        std::chrono::milliseconds connectTimeout);

}  // namespace corvane
