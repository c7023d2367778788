#pragma once
// The answers of storage reads and listings that tell "definitely not there"
// from "could not be read", shared by the backends and the service clients,
// and the reading of a ranged GET's answer. Pure; thread-safe.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/errors.h"
#include "net/http_transport.h"

namespace corvane {

// A read that could not be answered: the destination refused it or failed.
class StorageError : public CorvaneError {
 public:
  explicit StorageError(const std::string& message) : CorvaneError(message) {}
};

// An operation the destination kind does not support (yet).
class NotImplementedError : public CorvaneError {
 public:
  explicit NotImplementedError(const std::string& message) : CorvaneError(message) {}
};

// The slowest a storage exchange may move, on average over the stall
// time-out (60 s): a server that trickles a few bytes a second never stalls
// outright, and would hold a read of one pack for days.
inline constexpr std::uint32_t kStorageLowestBytesPerSecond = 4096;

enum class ObjectStatus { found, absent, failed };

struct ObjectRead {
  ObjectStatus status = ObjectStatus::absent;
  Bytes bytes;          // the object or range when found
  std::string detail;   // why it failed (no secrets), empty otherwise
  std::exception_ptr error;  // the transport error behind a failure, if any

  static ObjectRead found(Bytes bytes) { return {ObjectStatus::found, std::move(bytes), {}, nullptr}; }
  static ObjectRead absent() { return {}; }
  static ObjectRead failed(std::string detail, std::exception_ptr error = nullptr) {
    return {ObjectStatus::failed, {}, std::move(detail), error};
  }
};

// The first bytes of an object, read without knowing its length
// (BackupBackend::readStart).
struct ObjectStart {
  // found: the object's first bytes, as many as were asked for or the whole
  // object when it is shorter (or when the destination sent it whole).
  ObjectRead read;
  bool whole = false;  // the bytes are the whole object
};

struct KeyListing {
  bool complete = true;  // false: the listing failed, `keys` may be partial
  std::vector<std::string> keys;
  std::string detail;
  std::exception_ptr error;
};

// Turns a read into the bytes-or-nothing answer: found bytes, nullopt when
// absent, and for a failure its transport error rethrown or a StorageError
// naming `what`.
std::optional<Bytes> bytesOrAbsent(ObjectRead read, const std::string& what);

// The answer to a GET of `length` bytes from `offset` (length >= 1):
//  206 with exactly the requested bytes: found. 206 whose Content-Range
//  starts at offset and carries more than asked (servers that widen a range):
//  the requested bytes. 206 with fewer bytes: absent (the object ends early).
//  200 (a server that ignores ranges): the slice when the body reaches
//  offset + length, else absent. 404 and 416: absent. Anything else: failed.
ObjectRead rangeFromResponse(const HttpResponse& response, std::int64_t offset, std::int64_t length);
// The answer to a GET of the first `maxBytes` bytes (maxBytes >= 1) of an
// object whose length is not known:
//  206 starting at byte 0 (or without a Content-Range): its bytes, whole
//  when the Content-Range's total is their number (or, without a total,
//  when fewer came than asked).
//  200 (a server that ignores ranges): the whole object. 404: absent.
//  Anything else: failed. (416, which an empty object answers since no range
//  of it can be given, is the caller's to read whole.)
ObjectStart startFromResponse(const HttpResponse& response, std::int64_t maxBytes);
// The answer to a whole-object GET: 200 found, 404 absent, else failed.
ObjectRead objectFromResponse(const HttpResponse& response);
// The object's version from the answer to a HEAD of it: "etag:<ETag>:<length>"
// (the entity tag the service gives every write of an object, and the
// object's length); none unless the answer is 200 with both.
std::optional<std::string> versionFromHead(const HttpResponse& response);

// The most bytes of a storage service's reply held in memory when the reply
// is not an object's own bytes (a listing page, an error document, the
// answer to an upload): far above what a service sends (a page of 5,000
// names is a few MiB), so a server whose reply never ends is stopped at it
// instead of taking the process's memory and holding the command for ever.
inline constexpr std::uint64_t kStorageReplyCap = 32ull << 20;

// What a listing whose reply passed its cap tells the user: "<who> answered
// a listing past its limit: the server's reply is larger than <cap>".
std::string replyTooLargeText(const std::string& who, const ReplyTooLargeError& error);

// Why a storage service refused a request, in the words that reach the
// user: "status <n>", then the code and message of the S3 or Azure error
// document when the answer carries one ("status 403 AccessDenied: Access
// Denied"), or the code of Azure's x-ms-error-code header when it has no
// body (answers to HEAD). Only the message's first line, and at most 300
// characters of it, are kept.
std::string refusalText(const HttpResponse& response);

// A text a server chose (a message, a key it listed), as a detail shows it:
// its first line, at most 300 characters of it.
std::string serverLine(const std::string& text);

// What a listing answered with a success that is not the service's listing
// document (a web page, a captive portal, a server of another kind) tells
// the user: "<who> does not answer as <service> (a listing came back as
// <content type>, <n> bytes, not a <root element> document)".
std::string notTheServiceText(const std::string& who, const std::string& service, const HttpResponse& response,
                              const std::string& rootElement);

// None when a listing page's body ends with the closing tag of its root
// element (blanks after it allowed), else what a listing whose reply was cut
// short tells the user: "<who> sent a listing page that does not end (<n>
// bytes without the closing </<root element>>): the reply was cut short, so
// the listing is not whole". A page cut between two entries still parses,
// and its length header may match what arrived: only its end tells.
std::optional<std::string> unendedListingText(const std::string& who, const std::string& body,
                                              const std::string& rootElement);

}  // namespace corvane
