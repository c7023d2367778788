// The browser sign-in end to end against the stand-in: a scripted browser
// follows the authorisation redirect to the loopback callback server.

#include <gtest/gtest.h>

#include <fstream>

#include "api/api_exception.h"
#include "api/api_test_fixture.h"
#include "api/browser_opener.h"
#include "api/oauth_pkce.h"
#include "net/url.h"

namespace corvane {
namespace {

using testing::StandinTest;

class GoogleSignInTest : public StandinTest {
 protected:
  // Plays the browser: asks the authorisation address, follows its redirect.
  HttpResponse browse(const std::string& url) {
    HttpRequest r;
    r.url = url;
    r.timeout = std::chrono::seconds(5);
    return transport_->send(r);
  }

  // Returns an opener that runs inside signInWithGoogle before it starts to wait, so the callback
  // has already been answered when the waiting begins. The pages vector is held by pointer and
  // must outlive the opener. A detour is a path requested on the callback server before the real
  // callback.
  BrowserOpener followRedirect(std::vector<HttpResponse>* pages = nullptr, const std::string& detour = "") {
    return [this, pages, detour](const std::string& url) {
      HttpResponse authorize = browse(url);
      // A failed ASSERT leaves just this lambda, so the sign-in would go on and end by its own
      // time-out. The 302 also shows that the transport hands redirects back instead of following
      // them.
      ASSERT_EQ(authorize.status, 302);
      std::string location = authorize.header("Location").value_or("");
      if (!detour.empty()) {
        std::string root = location.substr(0, location.find("/auth/callback"));
        HttpResponse stray = browse(root + detour);
        if (pages) pages->push_back(stray);
      }
      HttpResponse page = browse(location);
      if (pages) pages->push_back(page);
    };
  }

  // Returns the message of the AuthException, or a marker text that matches no expected message.
  // Another exception type passes through and fails the test. The ten-second default keeps a lost
  // callback from holding up the run.
  std::string failure(SupabaseAuth& auth, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    try {
      auth.signInWithGoogle(timeout);
    } catch (const AuthException& e) {
      return e.what();
    }
    return "(no AuthException)";
  }
};

TEST_F(GoogleSignInTest, CodeIsExchangedWithTheVerifierAfterTheBrowserRedirect) {
  std::vector<HttpResponse> pages;
  std::string opened;
  SupabaseAuth auth(endpoint_, transport_, [&](const std::string& url) {
    opened = url;
    followRedirect(&pages)(url);
  });
  AuthResult r = auth.signInWithGoogle();
  EXPECT_EQ(r.email, "grace@example.com");
  EXPECT_EQ(uidFromJwt(r.accessToken), r.userId);

  // rfind with position 0 tests for a prefix. The prefix stops before the port, which the system
  // picks anew for each sign-in.
  EXPECT_EQ(opened.rfind(server_->rootUrl() + "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A", 0), 0u)
      << opened;
  EXPECT_NE(opened.find("%2Fauth%2Fcallback&code_challenge="), std::string::npos);
  EXPECT_NE(opened.find("&code_challenge_method=S256"), std::string::npos);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].status, 200);
  EXPECT_NE(toString(pages[0].body).find("You're signed in"), std::string::npos);
  EXPECT_NE(pages[0].header("Content-Type").value_or("").find("text/html"), std::string::npos);

  auto exchange = requestsTo("/auth/v1/token");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0]["query"], "grant_type=pkce");
  EXPECT_EQ(exchange[0]["body_keys"], nlohmann::json::array({"auth_code", "code_verifier"}));
  EXPECT_EQ(exchange[0]["body"]["code_verifier"], "[redacted]");
  EXPECT_EQ(exchange[0]["status"], 200);
}

// The stray request arrives before the real callback. Had it settled the outcome, the sign-in
// would fail instead of returning the address.
TEST_F(GoogleSignInTest, AnotherPathGets404AndTheSignInKeepsWaiting) {
  std::vector<HttpResponse> pages;
  SupabaseAuth auth(endpoint_, transport_, followRedirect(&pages, "/favicon.ico"));
  EXPECT_EQ(auth.signInWithGoogle().email, "grace@example.com");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].status, 404);
  EXPECT_TRUE(pages[0].body.empty());
  EXPECT_EQ(pages[1].status, 200);
}

// Without a description the error code itself becomes the message; with one, the description takes
// its place. The exception carries the raw text, while the page shows it escaped. No code arrived
// in either round, so no token exchange may be recorded.
TEST_F(GoogleSignInTest, ErrorOnlyCallbackFailsWithTheErrorAndShowsIt) {
  std::vector<HttpResponse> pages;
  SupabaseAuth auth(endpoint_, transport_, followRedirect(&pages));
  server_->setOAuthOutcome("grace@example.com", "access_denied");
  EXPECT_EQ(failure(auth), "access_denied");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].status, 400);
  EXPECT_NE(toString(pages[0].body).find("access_denied"), std::string::npos);

  pages.clear();
  server_->setOAuthOutcome("grace@example.com", "server_error", "Provider <b>down</b>");
  EXPECT_EQ(failure(auth), "Provider <b>down</b>");
  EXPECT_NE(toString(pages[0].body).find("Provider &lt;b&gt;down&lt;/b&gt;"), std::string::npos);
  EXPECT_TRUE(requestsTo("/auth/v1/token").empty());
}

// This opener notes the redirect address and returns without calling it, so nothing settles the
// outcome and the short time-out decides.
TEST_F(GoogleSignInTest, NoCallbackTimesOutAndClosesTheListener) {
  std::string redirect;
  SupabaseAuth auth(endpoint_, transport_, [&](const std::string& url) {
    // 12 is the length of "redirect_to=", so the value runs from there to the next ampersand and
    // is then percent-decoded.
    auto pos = url.find("redirect_to=") + 12;
    redirect = percentDecode(url.substr(pos, url.find('&', pos) - pos));
  });
  EXPECT_EQ(failure(auth, std::chrono::milliseconds(200)), "OAuth sign-in timed out after 5 minutes. Please try again.");
  // The listener must be gone once the sign-in has thrown, so a late callback finds no server and
  // fails at the transport.
  EXPECT_THROW(browse(redirect + "?code=late"), TransportError);
}

// Covers the two failures on either side of the callback: the opener throwing, and the token
// endpoint refusing the code. A JSON refusal yields its description; an HTML page holds no
// message, so the fallback with the status appears.
TEST_F(GoogleSignInTest, BrowserFailureAndExchangeRefusal) {
  SupabaseAuth broken(endpoint_, transport_, [](const std::string&) { throw StateError("xdg-open exit 3: no browser"); });
  EXPECT_EQ(failure(broken), "Could not open the browser for Google sign-in: xdg-open exit 3: no browser");

  SupabaseAuth auth(endpoint_, transport_, followRedirect());
  standin::AccountBackendFault f;
  f.pathPrefix = "/auth/v1/token";
  f.status = 400;
  f.body = R"({"error":"invalid_grant","error_description":"flow expired"})";
  server_->addFault(f);
  EXPECT_EQ(failure(auth), "flow expired");
  f.status = 502;
  f.body = "<html>bad gateway</html>";
  f.contentType = "text/html";
  server_->addFault(f);
  EXPECT_EQ(failure(auth), "Token exchange failed (HTTP 502)");
}

TEST_F(GoogleSignInTest, XdgOpenGetsTheAddressAsOneArgumentWithoutAShell) {
  auto bin = scratch_ / "bin";
  std::filesystem::create_directories(bin);
  auto args = scratch_ / "args.txt";
  {
    std::ofstream script(bin / "xdg-open");
    // The script writes its argument count and first argument on separate lines. An address
    // containing "fail" makes it write to standard error and exit with 3.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << args.string() << "'\n"
           << "case \"$1\" in *fail*) echo 'no browser here' >&2; exit 3;; esac\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  // The scratch directory goes first in PATH, so the script is found ahead of an installed
  // xdg-open.
  setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);

  // A shell would split this address at the ampersand and semicolon and run the substitution,
  // which creates "pwned". One unchanged argument and no such file show that none was involved.
  const std::string url = "http://127.0.0.1:1/x?a=1&b=$(touch pwned);`id` 'q'";
  EXPECT_NO_THROW(openWithXdgOpen(url));
  std::ifstream in(args);
  std::string count, first;
  std::getline(in, count);
  std::getline(in, first);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(first, url);
  EXPECT_FALSE(std::filesystem::exists("pwned"));

  try {
    openWithXdgOpen("http://127.0.0.1:1/fail");
    ADD_FAILURE();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "xdg-open exit 3: no browser here");
  }
  setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace corvane
