#include "api/supabase_auth.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "api/api_exception.h"
#include "api/api_test_fixture.h"
#include "api/oauth_pkce.h"

namespace corvane {
namespace {

using testing::StandinTest;
using nlohmann::json;

class SupabaseAuthTest : public StandinTest {
 protected:
  // Plants a canned reply for paths that begin with `path`. Tests that plant several for one path
  // make a call after each and expect the newest to answer it.
  void fault(const std::string& path, int status, const std::string& body, const std::string& type = "application/json") {
    standin::AccountBackendFault f;
    f.pathPrefix = path;
    f.status = status;
    f.body = body;
    f.contentType = type;
    server_->addFault(f);
  }

  // Turns a refusal into its text so that it can be compared in one line. A call that succeeds
  // gives a marker that matches no expected text, while any other exception type, such as
  // FormatError or ApiException, passes through and fails the test.
  std::string authMessage(const std::function<void()>& call) {
    try {
      call();
    } catch (const AuthException& e) {
      return e.what();
    }
    return "(no AuthException)";
  }
};

TEST_F(SupabaseAuthTest, SignInGivesTheSessionAndRefusesAWrongPasswordWithTheServerText) {
  AuthResult r = auth_->signIn(std::nullopt, kEmail, kPassword);
  EXPECT_EQ(r.userId, userId_);
  EXPECT_EQ(r.email, kEmail);
  EXPECT_EQ(uidFromJwt(r.accessToken), userId_);
  EXPECT_FALSE(r.refreshToken.empty());

  EXPECT_EQ(authMessage([&] { auth_->signIn(std::nullopt, kEmail, "wrong"); }), "Invalid login credentials");
  EXPECT_EQ(authMessage([&] { auth_->signIn(std::nullopt, "nobody@example.com", kPassword); }),
            "Invalid login credentials");
  // The password is right here, so the refusal below comes from the missing confirmation alone.
  server_->createUser("new@example.com", "pw123456", /*confirmed=*/false);
  EXPECT_EQ(authMessage([&] { auth_->signIn(std::nullopt, "new@example.com", "pw123456"); }), "Email not confirmed");

  // The request carried the public key; the password never reached the log.
  auto sent = requestsTo("/auth/v1/token");
  // One success and three refusals make four requests: a refused sign-in is sent once and not
  // repeated. ASSERT stops the test before the indexes below could run past the end.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["query"], "grant_type=password");
  EXPECT_EQ(sent[0]["apikey"], "valid");
  // The record masks the value, so the key list on the next line is what shows that the field was
  // sent. That list also shows that no captcha field goes along when no token is given.
  EXPECT_EQ(sent[0]["body"]["password"], "[redacted]");
  EXPECT_EQ(sent[0]["body_keys"], json::array({"email", "password"}));
}

TEST_F(SupabaseAuthTest, CaptchaTokenIsSentOnlyWhenGivenAndNotEmpty) {
  auth_->signIn(std::nullopt, kEmail, kPassword);
  // An empty string is a present optional, so this covers a different path from std::nullopt, with
  // the same result: the field is left out, not sent empty.
  auth_->signIn(std::string(), kEmail, kPassword);
  auth_->signIn(std::string("captcha-1"), kEmail, kPassword);
  auto sent = requestsTo("/auth/v1/token");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[0]["body"].contains("gotrue_meta_security"));
  EXPECT_FALSE(sent[1]["body"].contains("gotrue_meta_security"));
  EXPECT_EQ(sent[2]["body"]["gotrue_meta_security"], json({{"captcha_token", "captcha-1"}}));
}

TEST_F(SupabaseAuthTest, RefreshTokensAreSingleUse) {
  AuthResult first = auth_->signIn(std::nullopt, kEmail, kPassword);
  AuthResult second = auth_->refreshToken(first.refreshToken);
  EXPECT_EQ(second.userId, userId_);
  EXPECT_NE(second.refreshToken, first.refreshToken);
  EXPECT_TRUE(server_->spentRefreshTokens().empty());
  // The first token was spent by the refresh above, so presenting it again is refused. The user
  // sees the fixed text, not the server's.
  EXPECT_EQ(authMessage([&] { auth_->refreshToken(first.refreshToken); }), "Token refresh failed");
  // The stand-in records the spent token's presentation.
  const auto spent = server_->spentRefreshTokens();
  ASSERT_EQ(spent.size(), 1u);
  EXPECT_EQ(spent[0]["user_id"], userId_);
  // Replaying the spent token does not end the session: the newer token still works, and the count
  // of spent presentations stays at 1.
  EXPECT_NO_THROW(auth_->refreshToken(second.refreshToken));
  EXPECT_EQ(server_->spentRefreshTokens().size(), 1u);
  // Index 0 is the sign-in, which uses the same path; index 1 is the first refresh.
  EXPECT_EQ(requestsTo("/auth/v1/token")[1]["body"]["refresh_token"], "[redacted]");
}

TEST_F(SupabaseAuthTest, SignUpSendsRegionAndTrimmedOrganisationAndReportsConfirmation) {
  SignUpResult r = auth_->signUp(std::nullopt, "lin@example.com", std::string("  Acme Ltd "), "pw123456", "eu");
  EXPECT_EQ(r.email, "lin@example.com");
  EXPECT_TRUE(r.needsConfirmation);
  // Only spaces are left of this name, so trimming makes it empty and the key is dropped, as the
  // second body below shows.
  auth_->signUp(std::nullopt, "kai@example.com", std::string("   "), "pw123456", "ca");
  auto sent = requestsTo("/auth/v1/signup");
  EXPECT_EQ(sent[0]["body"]["data"], json({{"region", "eu"}, {"organization_name", "Acme Ltd"}}));
  EXPECT_EQ(sent[1]["body"]["data"], json({{"region", "ca"}}));
  EXPECT_EQ(server_->outbox().size(), 2u);

  EXPECT_EQ(authMessage([&] { auth_->signUp(std::nullopt, kEmail, std::nullopt, "pw123456", "us"); }),
            "User already registered");

  // This canned reply holds an access token, so no confirmation is needed. Its address differs
  // from the one passed in, which proves that the result takes the address from the reply.
  fault("/auth/v1/signup", 200, R"({"access_token":"t","user":{"email":"other@example.com"}})");
  SignUpResult confirmed = auth_->signUp(std::nullopt, "zed@example.com", std::nullopt, "pw123456", "us");
  EXPECT_FALSE(confirmed.needsConfirmation);
  EXPECT_EQ(confirmed.email, "other@example.com");
}

TEST_F(SupabaseAuthTest, PasswordResetAndResendReachTheOutbox) {
  auth_->requestPasswordReset(kEmail);
  auto sent = requestsTo("/auth/v1/recover");
  EXPECT_EQ(sent[0]["body_keys"], json::array({"email", "gotrue_meta_security", "redirect_to"}));
  EXPECT_EQ(sent[0]["body"]["redirect_to"], "https://portal.example.test/en/auth/reset-password");
  // A reset carries this field as an empty object, unlike a sign-in, which omits it when there is
  // no captcha token.
  EXPECT_EQ(sent[0]["body"]["gotrue_meta_security"], json::object());

  server_->createUser("new@example.com", "pw123456", false);
  auth_->resendConfirmationEmail("new@example.com");
  EXPECT_EQ(requestsTo("/auth/v1/resend")[0]["body"], json({{"type", "signup"}, {"email", "new@example.com"}}));
  auto mails = server_->outbox();
  // One mail from the reset and one from the resend; creating the unconfirmed user put none in the
  // outbox.
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0]["kind"], "recovery");
  EXPECT_EQ(mails[1]["kind"], "confirm_signup");
}

TEST_F(SupabaseAuthTest, ProfileIsReadAndOnboardingWritesTheCallersRow) {
  AuthResult s = auth_->signIn(std::nullopt, kEmail, kPassword);
  auto profile = auth_->getProfile(s.accessToken);
  ASSERT_TRUE(profile.has_value());
  EXPECT_TRUE((*profile)["onboarded_at"].is_null());

  auth_->completeOnboarding(s.accessToken, "eu");
  profile = auth_->getProfile(s.accessToken);
  EXPECT_EQ((*profile)["storage_region"], "eu");
  EXPECT_TRUE((*profile)["onboarded_at"].is_string());
  // The requests on this path are read, write, read, so index 1 is the PATCH.
  auto patch = requestsTo("/rest/v1/profiles")[1];
  EXPECT_EQ(patch["method"], "PATCH");
  // completeOnboarding is handed only the access token, so the user id in this filter has to be
  // found from it. The filter limits the write to the caller's own row.
  EXPECT_EQ(patch["query"], "id=eq." + userId_);
  EXPECT_EQ(patch["prefer"], "return=minimal");
  EXPECT_EQ(patch["status"], 204);

  fault("/rest/v1/profiles", 200, "[]");
  EXPECT_FALSE(auth_->getProfile(s.accessToken).has_value());
  // The error body is an object, not a list, so the caller gets nothing rather than an exception.
  // A refused token therefore looks the same as a missing profile.
  fault("/rest/v1/profiles", 401, R"({"message":"JWT expired"})");
  EXPECT_FALSE(auth_->getProfile(s.accessToken).has_value());
  fault("/rest/v1/profiles", 200, "<html>", "text/html");
  EXPECT_THROW(auth_->getProfile(s.accessToken), FormatError);
}

TEST_F(SupabaseAuthTest, RegisterDeviceReturnsTheDeviceIdAndKey) {
  AuthResult s = auth_->signIn(std::nullopt, kEmail, kPassword);
  // The overload with three strings fixes the platform and sends no installation id, as the key
  // list below confirms.
  Json reply = auth_->registerDevice(s.accessToken, "1.27.3", "PC-01", "10.0.19045");
  ASSERT_TRUE(reply["data"].is_object());
  EXPECT_EQ(reply["data"]["device_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(reply["data"]["device_key"].get<std::string>().size(), 64u);
  auto sent = requestsTo("/functions/v1/register-device")[0];
  EXPECT_EQ(sent["auth"], "valid");
  EXPECT_EQ(sent["body_keys"], json::array({"name", "platform", "os_version", "agent_version"}));
  EXPECT_EQ(sent["body"]["platform"], "windows");

  EXPECT_EQ(authMessage([&] { auth_->registerDevice(std::nullopt, "1", "PC", "10"); }), "Missing authorization header");
}

// The account gives one installation one device: two machines of one name
// (every Linux machine was "Unknown Device" before the host name was read)
// get two, and a machine renamed, or registering again after a sign-out,
// keeps its own; a device removed at the account is not handed out again. A
// request without an installation id keeps the first agents' rule (the
// device of the same name and platform).
TEST_F(SupabaseAuthTest, ADeviceIsReusedOnlyForItsOwnInstallation) {
  AuthResult s = auth_->signIn(std::nullopt, kEmail, kPassword);
  // Two installation ids of equal length that differ in content, standing for two machines.
  const std::string a(32, 'a'), b(32, 'b');
  auto registerAs = [&](const std::string& name, const std::optional<std::string>& installation) {
    Json reply = auth_->registerDevice(s.accessToken, DeviceRegistration{.name = name,
                                                                         .osVersion = "Ubuntu 24.04",
                                                                         .agentVersion = "1.27.3",
                                                                         .platform = "linux",
                                                                         .installationId = installation});
    return std::make_pair(reply["data"]["device_id"].get<std::string>(), reply["data"]["reused"].get<bool>());
  };
  // This device is the reference for all later steps, which compare their id with `first`.
  const auto [first, firstReused] = registerAs("Unknown Device", a);
  EXPECT_FALSE(firstReused);
  auto sent = requestsTo("/functions/v1/register-device").back();
  EXPECT_EQ(sent["body_keys"], json::array({"name", "platform", "os_version", "agent_version", "installation_id"}));
  EXPECT_EQ(sent["body"]["platform"], "linux");
  EXPECT_EQ(sent["body"]["installation_id"], a);

  struct Case {
    const char* name;
    std::string deviceName;
    std::optional<std::string> installation;
    bool sameDevice;
  };
  // The rows run in order against one account and build on each other. Row 1 adds a second
  // "Unknown Device", so in row 2 the name alone no longer decides. Row 3 renames the first
  // device, and only because of that does row 4, which matches by name, find it.
  const std::vector<Case> cases = {
      {"another machine of the same name", "Unknown Device", b, false},
      {"the same machine again", "Unknown Device", a, true},
      {"the same machine renamed", "ws-renamed", a, true},
      {"a request without an installation: the name rule", "ws-renamed", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [id, reused] = registerAs(c.deviceName, c.installation);
    EXPECT_EQ(id == first, c.sameDevice);
    EXPECT_EQ(reused, c.sameDevice);
  }
  server_->query("UPDATE devices SET status = 'revoked' WHERE id = ?", json::array({first}));
  EXPECT_NE(registerAs("ws-renamed", a).first, first);
}

// One row of the table below: `name` picks the call, `path`, `status` and `body` form the planted
// reply, and `expected` is the exact text of the exception.
struct PrecedenceCase {
  const char* name;
  const char* path;
  int status;
  const char* body;
  const char* expected;
};

TEST_F(SupabaseAuthTest, ErrorTextPrecedenceOfEveryCall) {
  AuthResult s = auth_->signIn(std::nullopt, kEmail, kPassword);
  std::map<std::string, std::function<void()>> calls = {
      {"signIn", [&] { auth_->signIn(std::nullopt, kEmail, kPassword); }},
      {"refresh", [&] { auth_->refreshToken(s.refreshToken); }},
      {"signUp", [&] { auth_->signUp(std::nullopt, "x@example.com", std::nullopt, "pw123456", "us"); }},
      {"reset", [&] { auth_->requestPasswordReset(kEmail); }},
      {"resend", [&] { auth_->resendConfirmationEmail(kEmail); }},
      {"onboarding", [&] { auth_->completeOnboarding(s.accessToken, "us"); }},
      {"register", [&] { auth_->registerDevice(s.accessToken, "1", "PC", "10"); }},
  };
  // Each call has its own order of fields. With only "error" set to "C", signUp shows "C" but
  // signIn falls back to "Login failed", as it does not read that field. Bodies that are not JSON
  // appear only for the lenient calls, reset and onboarding; a strict call would raise
  // FormatError. The refresh row uses 400 because a 5xx, 408 or 429 raises ApiException, which
  // authMessage does not catch.
  const PrecedenceCase cases[] = {
      {"signIn", "/auth/v1/token", 400, R"({"msg":"A","error_description":"B"})", "A"},
      {"signIn", "/auth/v1/token", 400, R"({"error_description":"B","error":"C"})", "B"},
      {"signIn", "/auth/v1/token", 400, R"({"error":"C"})", "Login failed"},
      {"refresh", "/auth/v1/token", 400, R"({"msg":"A"})", "Token refresh failed"},
      {"signUp", "/auth/v1/signup", 422, R"({"msg":"A","error":"C"})", "A"},
      {"signUp", "/auth/v1/signup", 422, R"({"error_description":"B","error":"C"})", "B"},
      {"signUp", "/auth/v1/signup", 422, R"({"error":"C"})", "C"},
      {"signUp", "/auth/v1/signup", 500, R"({})", "Sign up failed"},
      {"reset", "/auth/v1/recover", 429, R"({"msg":"A"})", "A"},
      {"reset", "/auth/v1/recover", 400, R"({"error":"C"})", "C"},
      {"reset", "/auth/v1/recover", 500, "<html><body>Bad gateway</body></html>",
       "Could not send password reset email (HTTP 500)"},
      {"resend", "/auth/v1/resend", 429, R"({"error_description":"B"})", "B"},
      {"resend", "/auth/v1/resend", 400, R"({"error":"C"})", "Could not resend verification email"},
      {"onboarding", "/rest/v1/profiles", 400, R"({"message":"M","msg":"A"})", "M"},
      {"onboarding", "/rest/v1/profiles", 400, R"({"msg":"A","error":"C"})", "A"},
      {"onboarding", "/rest/v1/profiles", 400, R"({"error":"C"})", "C"},
      {"onboarding", "/rest/v1/profiles", 503, "upstream down", "Could not save your selections (HTTP 503)"},
      {"register", "/functions/v1/register-device", 403, R"({"error":"E","msg":"A"})", "E"},
      {"register", "/functions/v1/register-device", 500, R"({"msg":"A"})", "Device registration failed"},
  };
  for (const auto& c : cases) {
    // The content type follows the first character of the body, so "upstream down" is served as
    // text/html.
    fault(c.path, c.status, c.body, c.body[0] == '{' ? "application/json" : "text/html");
    EXPECT_EQ(authMessage(calls.at(c.name)), c.expected) << c.name << " " << c.body;
    // Several rows share a path, so a reply left in place could answer the next row.
    server_->clearFaults();
  }
}

TEST_F(SupabaseAuthTest, StrictCallsFailWithAParseFailureOnANonJsonBody) {
  // The body is parsed before the status is looked at, so this 502 surfaces as FormatError and not
  // as "Login failed".
  fault("/auth/v1/token", 502, "<html>bad gateway</html>", "text/html");
  EXPECT_THROW(auth_->signIn(std::nullopt, kEmail, kPassword), FormatError);
  // Even a success status does not help when a strict call gets a body that is not JSON.
  fault("/auth/v1/resend", 200, "ok", "text/plain");
  EXPECT_THROW(auth_->resendConfirmationEmail(kEmail), FormatError);
}

TEST(OAuthPkce, CodeChallengeIsTheRfc7636S256Transformation) {
  // The challenge is the SHA-256 of the verifier in base64url without padding: 32 bytes become 43
  // characters.
  EXPECT_EQ(computeCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::set<std::string> seen;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  for (int i = 0; i < 20; ++i) {
    std::string v = generateCodeVerifier();
    ASSERT_EQ(v.size(), 64u);
    EXPECT_EQ(v.find_first_not_of(alphabet), std::string::npos);
    seen.insert(v);
  }
  // A set drops duplicates, so 20 entries mean that no verifier was repeated.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(OAuthPkce, UserIdFromAccessToken) {
  // Encodes a payload as base64url without padding, the form a JWT part has, so that the tests can
  // build tokens by hand.
  auto part = [](const std::string& json) {
    std::string out;
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    unsigned acc = 0;
    int bits = 0;
    for (unsigned char c : json) {
      // Old high bits may stay in `acc` or be shifted out of it; that is harmless, because the
      // mask of 63 takes only the six bits wanted.
      acc = (acc << 8) | c;
      bits += 8;
      while (bits >= 6) out += a[(acc >> (bits -= 6)) & 63];
    }
    // Pads the last bits with zeros on the right. The 16 bytes of {"sub":"user-1"} are 128 bits:
    // 21 full characters and 2 bits over, shifted left by 4 to make the 22nd.
    if (bits) out += a[(acc << (6 - bits)) & 63];
    return out;
  };
  // The first and last parts are mere placeholders, so this passes only because the helper reads
  // the middle part alone.
  EXPECT_EQ(uidFromJwt("h." + part(R"({"sub":"user-1"})") + ".s"), "user-1");
  try {
    uidFromJwt("h." + part(R"({"email":"x"})") + ".s");
    // Reached only when nothing was thrown; without it a token lacking the claim could pass
    // unnoticed.
    FAIL();
  } catch (const AuthException& e) {
    EXPECT_STREQ(e.what(), "JWT has no subject claim");
  }
  try {
    // Only two parts here: the payload is good, but the shape of the token is refused first.
    uidFromJwt("h." + part(R"({"sub":"u"})"));
    FAIL();
  } catch (const AuthException& e) {
    EXPECT_STREQ(e.what(), "Malformed JWT");
  }
  // A payload that cannot be decoded, or that decodes to a list instead of an object, is a
  // FormatError; a readable object without the claim is an AuthException, as above.
  EXPECT_THROW(uidFromJwt("h.!!!.s"), FormatError);
  EXPECT_THROW(uidFromJwt("h." + part("[1,2]") + ".s"), FormatError);
}

TEST(OAuthPkce, FailurePageShowsMarkupAsText) {
  std::string page = oauthCallbackHtml(false, "<script>alert(1)</script>");
  // The whole page is searched, so it must not contain a plain script tag of its own either.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("<title>Sign-in failed</title>"), std::string::npos);
  std::string ok = oauthCallbackHtml(true);
  EXPECT_NE(ok.find("&#10003;"), std::string::npos);
  EXPECT_NE(ok.find("You're signed in"), std::string::npos);
  EXPECT_NE(ok.find("You can close this tab and return to Corvane."), std::string::npos);
}

}  // namespace
}  // namespace corvane
