// Paged listings against servers that repeat themselves: whatever a hostile
// S3 or Azure server sends, the listing ends, failed, with a detail naming
// what the server did; an honest server's unsorted keys and short runs of
// empty pages still list in full.

#include "services/storage/listing_pages.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "common/base64.h"
#include "net/scripted_http_transport.h"
#include "net/url.h"
#include "services/storage/azure_blob_uploader.h"
#include "services/storage/s3_uploader.h"

namespace corvane {
namespace {

// Past this many requests a scripted server ends its listing, so a listing
// that does not end fails the test instead of hanging it.
constexpr int kScriptGivesUpAfter = 5000;

// One listing service: how it asks for the page after a token, how it words
// a page, and how a listing is run against a script.
struct ListingKind {
  std::string label;
  std::string tokenParam;
  std::function<std::string(const std::vector<std::string>& keys, const std::string& next)> page;
  std::function<KeyListing(std::shared_ptr<ScriptedHttpTransport>)> list;
};

std::string s3Page(const std::vector<std::string>& keys, const std::string& next) {
  std::string xml = "<?xml version=\"1.0\"?><ListBucketResult><Name>bkt</Name>";
  for (const auto& k : keys) xml += "<Contents><Key>" + k + "</Key><Size>1</Size></Contents>";
  xml += next.empty() ? "<IsTruncated>false</IsTruncated>"
                      : "<IsTruncated>true</IsTruncated><NextContinuationToken>" + next + "</NextContinuationToken>";
  return xml + "</ListBucketResult>";
}

std::string azurePage(const std::vector<std::string>& keys, const std::string& next) {
  std::string xml = "<?xml version=\"1.0\"?><EnumerationResults><Blobs>";
  for (const auto& k : keys) xml += "<Blob><Name>" + k + "</Name></Blob>";
  return xml + "</Blobs><NextMarker>" + next + "</NextMarker></EnumerationResults>";
}

std::vector<ListingKind> kinds() {
  return {
      {"S3", "continuation-token", s3Page,
       [](std::shared_ptr<ScriptedHttpTransport> script) {
         S3Uploader up(S3Settings{"AKIDTEST", "secret", "https://h:9443", "eu-west-1", "bkt"}, script, {});
         return up.listObjectsChecked("");
       }},
      {"Azure", "marker", azurePage,
       [](std::shared_ptr<ScriptedHttpTransport> script) {
         AzureBlobUploader up(AzureBlobSettings{"acct", "c", base64Encode(toBytes("key")), std::nullopt, ""}, script,
                              {});
         return up.listObjectsChecked("");
       }},
  };
}

// A server's next page as a function of the page number the request asks
// for (0: the first request; n: the request that sent token "t<n>").
struct Page {
  std::vector<std::string> keys;
  std::string next;  // "" ends the listing
};
using Server = std::function<Page(int asked)>;

KeyListing listAgainst(const ListingKind& kind, const Server& server, int& requests) {
  auto script = std::make_shared<ScriptedHttpTransport>();
  requests = 0;
  script->setHandler([&](const RecordedRequest& r) {
    int asked = 0;
    for (const auto& [name, value] : parseQuery(parseUrl(r.url).query)) {
      if (name == kind.tokenParam) asked = std::stoi(value.substr(1));
    }
    Page page = ++requests > kScriptGivesUpAfter ? Page{} : server(asked);
    return HttpResponse{200, {}, toBytes(kind.page(page.keys, page.next))};
  });
  return kind.list(script);
}

std::string token(int n) { return "t" + std::to_string(n); }

TEST(ListingPagesTest, AServerThatRepeatsItselfEndsTheListingWithWhatItDid) {
  const struct {
    const char* label;
    Server server;
    std::string s3Detail;
    std::string azureDetail;
  } cases[] = {
      {"two tokens in turn",
       [](int asked) { return Page{asked == 0 ? std::vector<std::string>{"k"} : std::vector<std::string>{},
                                   token(asked == 1 ? 2 : 1)}; },
       "listing returns to a continuation token it already used",
       "listing returns to a continuation marker it already used"},
      {"fresh tokens with empty pages", [](int asked) { return Page{{}, token(asked + 1)}; },
       "listing sent 100 pages in a row without a key", "listing sent 100 pages in a row without a key"},
      {"the same keys under fresh tokens", [](int asked) { return Page{{"a", "b"}, token(asked + 1)}; },
       "listing names the key 'a' twice", "listing names the key 'a' twice"},
      {"a key twice on one page", [](int) { return Page{{"a", "b", "a"}, ""}; },
       "listing names the key 'a' twice", "listing names the key 'a' twice"},
  };
  for (const ListingKind& kind : kinds()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(kind.label + ": " + c.label);
      int requests = 0;
      KeyListing listing = listAgainst(kind, c.server, requests);
      EXPECT_FALSE(listing.complete);
      EXPECT_EQ(listing.detail, kind.label == "S3" ? c.s3Detail : c.azureDetail);
      EXPECT_LE(requests, ListingPages::kMaxEmptyPagesInARow + 1);
    }
  }
}

// Keys out of order across pages, and a run of empty pages just short of
// the limit, are what some honest services send: the listing is whole.
TEST(ListingPagesTest, UnsortedKeysAndAShortRunOfEmptyPagesStillListInFull) {
  const int lastEmpty = ListingPages::kMaxEmptyPagesInARow;
  const Server server = [&](int asked) {
    if (asked == 0) return Page{{"z", "m"}, token(1)};
    if (asked <= lastEmpty - 1) return Page{{}, token(asked + 1)};
    if (asked == lastEmpty) return Page{{"a"}, token(asked + 1)};
    // The listing's last page may be empty too, after another full run.
    if (asked <= 2 * lastEmpty) return Page{{}, asked == 2 * lastEmpty ? "" : token(asked + 1)};
    return Page{};
  };
  for (const ListingKind& kind : kinds()) {
    SCOPED_TRACE(kind.label);
    int requests = 0;
    KeyListing listing = listAgainst(kind, server, requests);
    EXPECT_TRUE(listing.complete) << listing.detail;
    EXPECT_EQ(listing.keys, (std::vector<std::string>{"z", "m", "a"}));
  }
}

// A page cut short between two entries still parses and, as a last page
// does, says it is not truncated (S3) or names no next marker (Azure): the
// listing fails, naming the server, whichever page was cut and wherever.
// A page with blanks after its end is whole.
TEST(ListingPagesTest, APageThatDoesNotEndFailsTheListingNamingTheServer) {
  for (const ListingKind& kind : kinds()) {
    const std::string root = kind.label == "S3" ? "ListBucketResult" : "EnumerationResults";
    const std::string server = kind.label == "S3" ? "S3 https://h:9443/bkt" : "Azure Blob ";
    const std::string whole = kind.page({"a", "b", "c"}, "");
    const struct {
      const char* label;
      int cutPage;  // 0 or 1: which of two pages is cut
      std::size_t keep;  // bytes of it kept
      bool complete;
    } cases[] = {
        {"first page cut half-way", 0, whole.size() / 2, false},
        {"last page cut before its closing tag", 1, whole.size() - root.size() - 3, false},
        {"last page cut in its closing tag", 1, whole.size() - 2, false},
        {"a whole page with blanks after it", -1, 0, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(kind.label + ": " + c.label);
      auto script = std::make_shared<ScriptedHttpTransport>();
      int page = 0;
      script->setHandler([&](const RecordedRequest&) {
        std::string body = kind.page(page == 0 ? std::vector<std::string>{"a", "b", "c"}
                                               : std::vector<std::string>{"d", "e"},
                                     page == 0 ? "t1" : "");
        if (c.cutPage < 0) body += " \r\n";
        if (page++ == c.cutPage) body.resize(c.keep);
        return HttpResponse{200, {}, toBytes(body)};
      });
      KeyListing listing = kind.list(script);
      EXPECT_EQ(listing.complete, c.complete) << listing.detail;
      if (c.complete) {
        EXPECT_EQ(listing.keys, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
        continue;
      }
      EXPECT_EQ(listing.detail.rfind(server, 0), 0u) << listing.detail;
      EXPECT_NE(listing.detail.find("sent a listing page that does not end"), std::string::npos) << listing.detail;
      EXPECT_NE(listing.detail.find("without the closing </" + root + ">"), std::string::npos) << listing.detail;
    }
  }
}

// A page that is the answer to another listing (another set's prefix, as a
// cache keyed on the path alone gives it) fails the listing, naming the
// server, whether it says which prefix it lists or only its keys tell;
// a page naming the prefix asked for, with keys under it, lists in full.
TEST(ListingPagesTest, AnotherListingsPageFailsTheListingNamingTheServer) {
  const std::string asked = "users/u/sets/X/packs/";
  const struct {
    const char* label;
    std::optional<std::string> pagePrefix;  // the <Prefix> the page names
    std::vector<std::string> keys;
    std::string detail;                     // empty: the listing is whole
  } cases[] = {
      {"another prefix named", "users/u/sets/Y/packs/", {"users/u/sets/Y/packs/1.pack"},
       "answered the listing of 'users/u/sets/X/packs/' with the listing of 'users/u/sets/Y/packs/': the answer is "
       "not the listing asked for"},
      {"no prefix named, a key outside", std::nullopt, {asked + "1.pack", "users/u/sets/Y/packs/2.pack"},
       "answered the listing of 'users/u/sets/X/packs/' with the key 'users/u/sets/Y/packs/2.pack', which is not "
       "under that prefix: the answer is not the listing asked for"},
      {"an empty page of another prefix", "users/u/sets/Y/packs/", {},
       "with the listing of 'users/u/sets/Y/packs/'"},
      {"the prefix asked for", asked, {asked + "1.pack", asked + "1.idx"}, ""},
  };
  for (const std::string kind : {"S3", "Azure"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(kind + ": " + c.label);
      auto script = std::make_shared<ScriptedHttpTransport>();
      script->setHandler([&](const RecordedRequest&) {
        const std::string prefix = c.pagePrefix ? "<Prefix>" + *c.pagePrefix + "</Prefix>" : "";
        std::string xml;
        if (kind == "S3") {
          xml = "<?xml version=\"1.0\"?><ListBucketResult><Name>bkt</Name>" + prefix;
          for (const auto& k : c.keys) xml += "<Contents><Key>" + k + "</Key><Size>1</Size></Contents>";
          xml += "<IsTruncated>false</IsTruncated></ListBucketResult>";
        } else {
          xml = "<?xml version=\"1.0\"?><EnumerationResults>" + prefix + "<Blobs>";
          for (const auto& k : c.keys) xml += "<Blob><Name>" + k + "</Name></Blob>";
          xml += "</Blobs><NextMarker/></EnumerationResults>";
        }
        return HttpResponse{200, {}, toBytes(xml)};
      });
      KeyListing listing;
      std::string server;
      if (kind == "S3") {
        S3Uploader up(S3Settings{"AKIDTEST", "secret", "https://h:9443", "eu-west-1", "bkt"}, script, {});
        listing = up.listObjectsChecked(asked);
        server = up.describe();
      } else {
        AzureBlobUploader up(AzureBlobSettings{"acct", "c", base64Encode(toBytes("key")), std::nullopt, ""}, script,
                             {});
        listing = up.listObjectsChecked(asked);
        server = up.describe();
      }
      if (c.detail.empty()) {
        EXPECT_TRUE(listing.complete) << listing.detail;
        EXPECT_EQ(listing.keys, c.keys);
        continue;
      }
      EXPECT_FALSE(listing.complete);
      EXPECT_EQ(listing.detail.rfind(server + " answered the listing of", 0), 0u) << listing.detail;
      EXPECT_NE(listing.detail.find(c.detail), std::string::npos) << listing.detail;
    }
  }
}

}  // namespace
}  // namespace corvane
