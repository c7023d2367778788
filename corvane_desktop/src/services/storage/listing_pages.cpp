#include "services/storage/listing_pages.h"

#include <functional>
#include <utility>

namespace corvane {

std::size_t ListingPages::KeyAt::operator()(std::size_t i) const { return std::hash<std::string>{}((*keys)[i]); }

bool ListingPages::KeyAt::operator()(std::size_t a, std::size_t b) const { return (*keys)[a] == (*keys)[b]; }

ListingPages::ListingPages() : seenKeys_(0, KeyAt{&keys_}, KeyAt{&keys_}) {}

std::optional<std::string> ListingPages::addPage(std::vector<std::string> keys) {
  emptyPagesInARow_ = keys.empty() ? emptyPagesInARow_ + 1 : 0;
  for (auto& key : keys) {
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
  if (emptyPagesInARow_ >= kMaxEmptyPagesInARow) {
    return "listing sent " + std::to_string(emptyPagesInARow_) + " pages in a row without a key";
  }
  if (!sentTokens_.insert(token).second) return "listing returns to a " + tokenName + " it already used";
  return std::nullopt;
}

KeyListing ListingPages::finish() { return {true, std::move(keys_), "", nullptr}; }

KeyListing ListingPages::fail(std::string detail, std::exception_ptr error) {
  return {false, std::move(keys_), std::move(detail), std::move(error)};
}

}  // namespace corvane
