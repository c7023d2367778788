#pragma once
// One paged listing of a storage service as it is gathered: the keys of its
// pages in the order they came, and the checks that end a listing whose
// server repeats itself instead of holding the caller (a backup, a restore
// listing, retention, the collector) for ever. A listing fails when the
// server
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

  ListingPages();
  ListingPages(const ListingPages&) = delete;  // the key index points into keys_
  ListingPages& operator=(const ListingPages&) = delete;

  // Adds one page's keys. Returns what the server did wrong ("listing names
  // the key '<key>' twice") or nullopt.
  std::optional<std::string> addPage(std::vector<std::string> keys);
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

  std::vector<std::string> keys_;
  std::unordered_set<std::size_t, KeyAt, KeyAt> seenKeys_;
  std::unordered_set<std::string> sentTokens_;
  int emptyPagesInARow_ = 0;
};

}  // namespace corvane
