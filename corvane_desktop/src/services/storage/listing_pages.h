#pragma once
// One paged listing of a storage service as it is gathered: the keys of its
// pages in the order they came, and the checks that end a listing whose
// server repeats itself instead of holding the caller (a backup, a restore
// listing, retention, the collector) for ever. A listing fails when the
// server
//  - answers with another listing: a key that does not begin with the prefix
//    asked for, or a page that names another prefix as the one it lists (a
//    cache keyed on the path alone, a replaying proxy: another set's packs
//    taken for this set's would be deduplicated against, or deleted as
//    this set's garbage),
//  - hands back a continuation token (or marker) this listing already sent,
//  - names a key a second time (callers would count it as more objects or
//    points than exist),
//  - sends kMaxEmptyPagesInARow pages in a row without a key.
// Keys need not come sorted: some S3-compatible services do not sort across
// pages. One object per listing, used by one thread. Memory: the keys, one
// index per key for the repeat check, and the tokens sent.

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "services/storage/object_read.h"

namespace corvane {

class ListingPages {
 public:
  // Azure documents that a page may come back empty with a marker (the
  // service ran out of time on a partition), and S3-compatible services that
  // skip deleted versions do the same; a few in a row are honest. A hundred
  // in a row is a server that would page through nothing for ever.
  static constexpr int kMaxEmptyPagesInARow = 100;

  // `who` names the server in failures (the uploader's describe()); `prefix`
  // is the prefix the listing asks for, as sent (the destination's own
  // prefix included).
  ListingPages(std::string who, std::string prefix);
  ListingPages(const ListingPages&) = delete;  // the key index points into keys_
  ListingPages& operator=(const ListingPages&) = delete;

  // Adds one page's keys; `listedPrefix` is the prefix the page says it
  // lists (its <Prefix> element), when it names one. Returns what the server
  // did wrong ("<who> answered the listing of '<prefix>' with the key
  // '<key>', which is not under that prefix: ...", "listing names the key
  // '<key>' twice") or nullopt.
  std::optional<std::string> addPage(std::vector<std::string> keys,
                                     const std::optional<std::string>& listedPrefix = std::nullopt);
  // Before asking for the page after `token` ("continuation token" or
  // "continuation marker" in `tokenName`): what the server did wrong (too
  // many pages without a key, or a token this listing already sent), or
  // nullopt, and `token` is then recorded as sent.
  std::optional<std::string> checkNext(const std::string& token, const std::string& tokenName);

  // The listing as gathered, complete.
  KeyListing finish();
  // The listing as gathered, failed with `detail`.
  KeyListing fail(std::string detail, std::exception_ptr error = nullptr);

 private:
  // Hashes and compares indexes into keys_ by the key they name, so the
  // repeat check keeps no second copy of the keys.
  struct KeyAt {
    const std::vector<std::string>* keys;
    std::size_t operator()(std::size_t i) const;
    bool operator()(std::size_t a, std::size_t b) const;
  };

  std::string who_;
  std::string prefix_;
  std::vector<std::string> keys_;
  std::unordered_set<std::size_t, KeyAt, KeyAt> seenKeys_;
  std::unordered_set<std::string> sentTokens_;
  int emptyPagesInARow_ = 0;
};

// What a listing of `prefix` that holds a key not beginning with it tells
// the user (the first such key, `who` naming the server or destination):
// "<who> answered the listing of '<prefix>' with the key '<key>', which is
// not under that prefix: the answer is not the listing asked for"; nothing
// when every key begins with the prefix. Every reader that acts on the keys
// of one set's folder (the collector deletes them, the catalog deduplicates
// against them) asks it of the listing it acts on.
std::optional<std::string> keyOutsidePrefixText(const std::vector<std::string>& keys, const std::string& prefix,
                                                const std::string& who);

}  // namespace corvane
