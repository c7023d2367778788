/*
 * Maps storage answers to three outcomes by HTTP status, keeping an object that is not there apart
 * from one that could not be read. The whole-object, ranged and first-bytes readers each build an
 * ObjectRead; their refusals get their text from refusalText, and bytesOrAbsent turns the outcome
 * into bytes, nothing or an exception. The remaining functions word listing failures or check that
 * a listing page is whole. No state is shared, so calls may come in any order.
 */
#include "services/storage/object_read.h"

#include <cstdlib>

#include "services/storage/xml_text.h"

namespace corvane {

namespace {

// Start of "bytes <start>-<end>/<size>", or -1 when the header is absent or odd.
std::int64_t contentRangeStart(const HttpResponse& response) {
  auto header = response.header("content-range");
  // rfind with position 0 tests the prefix only, without searching the rest of the header.
  if (!header || header->rfind("bytes ", 0) != 0) return -1;
  const char* begin = header->c_str() + 6;
  char* end = nullptr;
  long long start = std::strtoll(begin, &end, 10);
  if (end == begin || *end != '-') return -1;
  return start;
}

// The object's length after the "/" of "bytes <start>-<end>/<size>", or -1
// when the header is absent, odd or says "*".
std::int64_t contentRangeTotal(const HttpResponse& response) {
  auto header = response.header("content-range");
  if (!header) return -1;
  const std::size_t slash = header->rfind('/');
  if (slash == std::string::npos || slash + 1 >= header->size()) return -1;
  const char* begin = header->c_str() + slash + 1;
  char* end = nullptr;
  const long long total = std::strtoll(begin, &end, 10);
  // "*" has no digits, and anything after the number makes the header odd, so both give -1.
  if (end == begin || *end != '\0' || total < 0) return -1;
  return total;
}

}  // namespace

// Takes the read by value so that found bytes are moved out, not copied. Only the failed case
// leaves the switch.
std::optional<Bytes> bytesOrAbsent(ObjectRead read, const std::string& what) {
  switch (read.status) {
    case ObjectStatus::found:
      return std::move(read.bytes);
    case ObjectStatus::absent:
      return std::nullopt;
    case ObjectStatus::failed:
      break;
  }
  // Rethrowing the stored exception keeps its original type for the caller's handlers; `what`
  // appears only in the StorageError made without one.
  if (read.error) std::rethrow_exception(read.error);
  throw StorageError(what + " failed: " + read.detail);
}

ObjectRead objectFromResponse(const HttpResponse& response) {
  if (response.status == 200) return ObjectRead::found(response.body);
  if (response.status == 404) return ObjectRead::absent();
  return ObjectRead::failed(refusalText(response));
}

std::optional<std::string> versionFromHead(const HttpResponse& response) {
  if (response.status != 200) return std::nullopt;
  const std::optional<std::string> tag = response.header("etag");
  const std::optional<std::string> length = response.header("content-length");
  // An empty header counts as missing: a version lacking either part could match a different write
  // of the object.
  if (!tag || tag->empty() || !length || length->empty()) return std::nullopt;
  return "etag:" + *tag + ":" + *length;
}

ObjectStart startFromResponse(const HttpResponse& response, std::int64_t maxBytes) {
  const auto size = static_cast<std::int64_t>(response.body.size());
  switch (response.status) {
    case 206: {
      // Without a Content-Range the answer is taken as the range asked for.
      if (response.header("content-range") && contentRangeStart(response) != 0) {
        return {ObjectRead::failed("partial answer does not start at the object's first byte"), false};
      }
      const std::int64_t total = contentRangeTotal(response);
      // A known total decides alone. Without one, only a short answer proves the end: with
      // maxBytes 100, 40 bytes are whole, but exactly 100 are not, as the object may go on.
      const bool whole = total >= 0 ? total == size : size < maxBytes;
      return {ObjectRead::found(response.body), whole};
    }
    case 200:
      return {ObjectRead::found(response.body), true};
    case 404:
      return {ObjectRead::absent(), false};
    default:
      return {ObjectRead::failed(refusalText(response)), false};
  }
}

ObjectRead rangeFromResponse(const HttpResponse& response, std::int64_t offset, std::int64_t length) {
  const auto size = static_cast<std::int64_t>(response.body.size());
  switch (response.status) {
    case 206: {
      // An exact size is accepted without looking at Content-Range, so the order of these tests
      // matters: only a longer body needs the header to show where it starts.
      if (size == length) return ObjectRead::found(response.body);
      if (size < length) return ObjectRead::absent();
      // A missing or odd header gives -1, which matches no real offset, so such a body falls
      // through to failed.
      if (contentRangeStart(response) == offset) {
        return ObjectRead::found(Bytes(response.body.begin(), response.body.begin() + length));
      }
      return ObjectRead::failed("partial answer of " + std::to_string(size) + " bytes does not match the range");
    }
    case 200:
      // Subtracting avoids overflow in offset + length, and the first test keeps the difference
      // from going negative. With 12 bytes, offset 10 and length 5, 5 <= 2 is false and the range
      // is absent.
      if (offset <= size && length <= size - offset) {
        auto begin = response.body.begin() + offset;
        return ObjectRead::found(Bytes(begin, begin + length));
      }
      return ObjectRead::absent();
    case 404:
    case 416:
      return ObjectRead::absent();
    default:
      return ObjectRead::failed(refusalText(response));
  }
}

std::string refusalText(const HttpResponse& response) {
  std::string text = "status " + std::to_string(response.status);
  const std::string body = toString(response.body);
  std::optional<std::string> code;
  std::optional<std::string> message;
  if (body.find("<Error") != std::string::npos) {
    code = xmlFirstElementText(body, "Code");
    message = xmlFirstElementText(body, "Message");
  }
  // Reached when the body held no error document or one without a code, so a code from the body
  // wins over the header.
  if (!code || code->empty()) code = response.header("x-ms-error-code");
  if (code && !code->empty()) text += " " + *code;
  if (message) {
    const std::string line = serverLine(*message);
    if (!line.empty()) text += ": " + line;
  }
  return text;
}

std::string serverLine(const std::string& text) {
  // Without a line break find_first_of gives npos and substr keeps the whole text. Text that
  // starts with a break gives an empty line, which refusalText leaves out.
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  if (line.size() > 300) line = line.substr(0, 300) + "…";
  return line;
}

std::string replyTooLargeText(const std::string& who, const ReplyTooLargeError& error) {
  return who + " answered a listing past its limit: " + error.what();
}

std::string notTheServiceText(const std::string& who, const std::string& service, const HttpResponse& response,
                              const std::string& rootElement) {
  const std::string type = response.header("content-type").value_or("no content type");
  return who + " does not answer as " + service + " (a listing came back as " + type + ", " +
         std::to_string(response.body.size()) + " bytes, not a " + rootElement +
         " document): check the destination's address";
}

std::optional<std::string> unendedListingText(const std::string& who, const std::string& body,
                                              const std::string& rootElement) {
  const std::size_t last = body.find_last_not_of(" \t\r\n");
  const std::string closing = "</" + rootElement + ">";
  // last + 1 is the length without trailing blanks, and comparing it first keeps the subtraction
  // from wrapping. For root "A" and body "<A></A>" plus a newline, last is 6 and the compare
  // starts at 3. An empty or blank body counts as unended.
  if (last != std::string::npos && last + 1 >= closing.size() &&
      body.compare(last + 1 - closing.size(), closing.size(), closing) == 0) {
    return std::nullopt;
  }
  return who + " sent a listing page that does not end (" + std::to_string(body.size()) + " bytes without the closing " +
         closing + "): the reply was cut short, so the listing is not whole";
}

}  // namespace corvane
