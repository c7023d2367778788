/*
 * Gathers a paged listing and judges it as it grows: addPage checks a page's prefix and keys
 * before storing them, checkNext vets the token before the next request, and finish or fail hands
 * over the keys. Both of these move the keys out, so either one ends the use of the object. What
 * the server did wrong comes back as text, not as an exception.
 */
#include "services/storage/listing_pages.h"

#include <functional>
#include <utility>

namespace corvane {

std::size_t ListingPages::KeyAt::operator()(std::size_t i) const { return std::hash<std::string>{}((*keys)[i]); }

bool ListingPages::KeyAt::operator()(std::size_t a, std::size_t b) const { return (*keys)[a] == (*keys)[b]; }

ListingPages::ListingPages(std::string who, std::string prefix)
    : who_(std::move(who)), prefix_(std::move(prefix)), seenKeys_(0, KeyAt{&keys_}, KeyAt{&keys_}) {}

std::optional<std::string> ListingPages::addPage(std::vector<std::string> keys,
                                                 const std::optional<std::string>& listedPrefix) {
  if (listedPrefix && *listedPrefix != prefix_) {
    return who_ + " answered the listing of '" + serverLine(prefix_) + "' with the listing of '" +
           serverLine(*listedPrefix) + "': the answer is not the listing asked for";
  }
  if (std::optional<std::string> foreign = keyOutsidePrefixText(keys, prefix_, who_)) return foreign;
  emptyPagesInARow_ = keys.empty() ? emptyPagesInARow_ + 1 : 0;
  for (auto& key : keys) {
    // The key is stored first because the set holds only indexes and hashes through them. A
    // repeated key is moved out for the message and its slot popped, so keys_ holds each key once.
    keys_.push_back(std::move(key));
    if (!seenKeys_.insert(keys_.size() - 1).second) {
      std::string repeated = std::move(keys_.back());
      keys_.pop_back();
      return "listing names the key '" + serverLine(repeated) + "' twice";
    }
  }
  return std::nullopt;
}

std::optional<std::string> ListingPages::checkNext(const std::string& token, const std::string& tokenName) {
  // Tested only when another page is to follow, so a listing may still end on its hundredth empty
  // page.
  if (emptyPagesInARow_ >= kMaxEmptyPagesInARow) {
    return "listing sent " + std::to_string(emptyPagesInARow_) + " pages in a row without a key";
  }
  if (!sentTokens_.insert(token).second) return "listing returns to a " + tokenName + " it already used";
  return std::nullopt;
}

std::optional<std::string> keyOutsidePrefixText(const std::vector<std::string>& keys, const std::string& prefix,
                                                const std::string& who) {
  for (const std::string& key : keys) {
    if (key.starts_with(prefix)) continue;
    return who + " answered the listing of '" + serverLine(prefix) + "' with the key '" + serverLine(key) +
           "', which is not under that prefix: the answer is not the listing asked for";
  }
  return std::nullopt;
}

KeyListing ListingPages::finish() { return {true, std::move(keys_), "", nullptr}; }

KeyListing ListingPages::fail(std::string detail, std::exception_ptr error) {
  return {false, std::move(keys_), std::move(detail), std::move(error)};
}

}  // namespace corvane
