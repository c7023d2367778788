/*
 * Decides whether a successful upload answer really belongs to the bytes just sent. The two checks
 * compare a digest in the answer with one computed from the body and return the reason for a
 * mismatch, or nothing on a match. putProven drives the caller's callbacks in a loop: send,
 * classify the answer, check the digest, and read the object back when the digest proves nothing.
 * Each pass either settles on an outcome or sends the same body again, up to a fixed number of
 * tries.
 */
#include "services/storage/proven_put.h"

#include <algorithm>
#include <cctype>

#include <openssl/evp.h>

#include "common/errors.h"
#include "services/storage/hmac.h"
#include "services/storage/storage_log.h"

namespace corvane {

namespace {

std::string lowerCase(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Trims blanks and quotes at both ends only. A weak tag such as W/"abc" keeps its prefix and so
// never equals a digest; a value of nothing but quotes becomes empty.
std::string withoutQuotes(std::string text) {
  const auto first = text.find_first_not_of(" \t\"");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\"");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string md5Hex(ByteSpan bytes) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw StateError("MD5 unavailable");
  }
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  // Two digits per byte, high half first: 0xAF gives "af". MD5's 16 bytes give 32 digits.
  for (unsigned int i = 0; i < length; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

std::optional<std::string> s3AnswerNotOf(const HttpResponse& response, ByteSpan body) {
  const std::optional<std::string> etag = response.header("etag");
  if (!etag) return std::string("it carries no ETag");
  const std::string expected = md5Hex(body);
  if (lowerCase(withoutQuotes(*etag)) == expected) return std::nullopt;
  return "its ETag " + serverLine(*etag) + " is not the MD5 of the " + std::to_string(body.size()) +
         " bytes sent (" + expected + ")";
}

std::optional<std::string> azureAnswerNotOf(const HttpResponse& response, ByteSpan body) {
  const std::optional<std::string> md5 = response.header("content-md5");
  if (!md5) return std::string("it carries no Content-MD5");
  const std::string expected = contentMd5(body);
  // Content-MD5 is Base64, where case carries meaning, so unlike the ETag it is compared without
  // folding case.
  if (withoutQuotes(*md5) == expected) return std::nullopt;
  return "its Content-MD5 " + serverLine(*md5) + " is not that of the " + std::to_string(body.size()) +
         " bytes sent (" + expected + ")";
}

ProvenPut putProven(const ProvenPutRequest& r) {
  ProvenPut out;
  for (int attempt = 1;; ++attempt) {
    out.response = r.send();
    out.unproven.reset();
    // `taken` may be left empty, and calling an empty std::function throws, hence the test. The
    // other callbacks are called without one and must be set.
    if (r.taken && r.taken(out.response)) {
      out.outcome = ProvenPut::Outcome::taken;
      return out;
    }
    // `unproven` stays empty here, which tells the caller that the reason lies in the response
    // itself.
    if (!r.stored(out.response)) {
      out.outcome = ProvenPut::Outcome::refused;
      return out;
    }
    const std::optional<std::string> notOurs = r.notThisWrite(out.response);
    if (!notOurs) {
      out.outcome = ProvenPut::Outcome::stored;
      return out;
    }
    // The answer may be another request's: only the object itself tells
    // whether this write was stored.
    const std::string answer = "the answer to the PUT of '" + r.key + "' is not proven this write's: " + *notOurs;
    const ObjectRead back = r.readBack();
    // The four-iterator form of std::equal also compares lengths, so a truncated or extended
    // object does not pass.
    if (back.status == ObjectStatus::found &&
        std::equal(back.bytes.begin(), back.bytes.end(), r.body.begin(), r.body.end())) {
      logStorage(r.who + ": " + answer + "; the object holds exactly the bytes sent, taken as stored");
      out.outcome = ProvenPut::Outcome::stored;
      return out;
    }
    // A failed read leaves it unknown whether the write was stored, so the loop ends here without
    // another send.
    if (back.status == ObjectStatus::failed) {
      out.unproven = answer + ", and reading it back failed (" + back.detail + ")";
      logStorage(r.who + ": " + *out.unproven);
      out.outcome = ProvenPut::Outcome::refused;
      return out;
    }
    // The response kept here still has a success status, so callers must go by `outcome`, not by
    // the status.
    if (back.status == ObjectStatus::found && r.ifAbsent) {
      logStorage(r.who + ": " + answer + "; the object there holds other bytes: another writer's");
      out.outcome = ProvenPut::Outcome::taken;
      return out;
    }
    const std::string state = back.status == ObjectStatus::absent ? "the object is not there"
                                                                  : "the object there holds other bytes";
    // With 3 tries, an unproven first or second attempt falls through to another send, and the
    // third is refused.
    if (attempt >= kProvenPutTries) {
      out.unproven = answer + ", and " + state + " after " + std::to_string(attempt) + " tries";
      logStorage(r.who + ": " + *out.unproven);
      out.outcome = ProvenPut::Outcome::refused;
      return out;
    }
    logStorage(r.who + ": " + answer + ", and " + state + "; sending it again (try " + std::to_string(attempt + 1) +
               " of " + std::to_string(kProvenPutTries) + ")");
  }
}

}  // namespace corvane
