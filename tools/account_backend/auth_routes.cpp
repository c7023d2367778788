// Authentication service of the stand-in (/auth/v1/...): password and refresh
// grants, the PKCE flow of the browser sign-in, sign-up, password recovery and
// confirmation mails. Errors use the service's {"code", "error_code", "msg"}
// shape.

#include <chrono>

#include "account_backend/backend_context.h"
#include "hashing/content_hasher.h"

namespace corvane::standin {

namespace {

// The HTTP status is repeated as the number in the body's code field, so the two cannot disagree.
Reply authError(int status, const std::string& code, const std::string& msg) {
  return Reply::ofJson(status, {{"code", status}, {"error_code", code}, {"msg", msg}});
}

// Whole seconds since the epoch, the unit in which oauth_codes.expires_at is written and compared.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Nothing is sent: a mail is a row in outbox. The caller must hold ctx.mu, because both the insert
// and nextStamp touch shared state without locking.
void mail(BackendContext& ctx, const std::string& kind, const std::string& to, const std::string& subject) {
  ctx.db.run("INSERT INTO outbox(kind, recipient, subject, created_at) VALUES (?, ?, ?, ?)",
             json::array({kind, to, subject, ctx.nextStamp()}));
}

bool plausibleEmail(const std::string& e) {
  auto at = e.find('@');
  return at != std::string::npos && at > 0 && e.find('.', at) != std::string::npos && e.find(' ') == std::string::npos;
}

// Missing fields are refused before the lock is taken. From there one lock covers the captcha, the
// user lookup and the new session.
Reply passwordGrant(BackendContext& ctx, const Call& call) {
  std::string email = textOr(call.body, "email");
  std::string password = textOr(call.body, "password");
  if (email.empty() || password.empty()) return authError(400, "validation_failed", "missing email or phone");
  std::lock_guard<std::mutex> lock(ctx.mu);
  // This comes before the credentials are looked at, so a presented captcha token is spent even
  // when the password turns out to be wrong.
  if (auto refusal = checkCaptchaToken(ctx, call.body)) return authError(400, "captcha_failed", *refusal);
  auto user = ctx.db.queryOne("SELECT * FROM users WHERE email = ?", json::array({email}));
  // The test for a missing user must come first, since the right-hand side dereferences the row.
  // An unknown address and a wrong password get the same answer.
  if (!user || passwordHash(password, (*user)["salt"]) != (*user)["password_hash"].get<std::string>()) {
    return authError(400, "invalid_credentials", "Invalid login credentials");
  }
  // Tested after the password, so only a caller who knows it learns that the account is
  // unconfirmed.
  if ((*user)["confirmed"].get<std::int64_t>() == 0) return authError(400, "email_not_confirmed", "Email not confirmed");
  return Reply::ofJson(200, ctx.issueSession((*user)["id"], email));
}

// Trades a refresh token for a new session and spends the old one. Lookup, marking and issue share
// one lock, so two simultaneous requests with the same token cannot both find it unused.
Reply refreshGrant(BackendContext& ctx, const Call& call) {
  std::string token = textOr(call.body, "refresh_token");
  if (token.empty()) return authError(400, "validation_failed", "Refresh Token is not valid");
  std::lock_guard<std::mutex> lock(ctx.mu);
  // Tokens are stored only as SHA-256, so the presented one is hashed to find its row. The inner
  // join makes a token without a user row count as not found.
  auto row = ctx.db.queryOne("SELECT r.user_id, r.used, r.created_at, u.email FROM refresh_tokens r "
                             "JOIN users u ON u.id = r.user_id WHERE r.token_hash = ?",
                             json::array({sha256Hex(token)}));
  if (!row) return authError(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  if ((*row)["used"].get<std::int64_t>() != 0) {
    // Recorded, so a test can prove no client ever presents a spent token.
    ctx.db.run("INSERT INTO spent_refresh_tokens(user_id, token_id, issued_at, presented_at) VALUES (?, ?, ?, ?)",
               json::array({(*row)["user_id"], sha256Hex(token).substr(0, 12), (*row)["created_at"], ctx.nextStamp()}));
    return authError(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
  }
  // The row is marked, not deleted: that is how a second presentation is told apart from an
  // unknown token.
  ctx.db.run("UPDATE refresh_tokens SET used = 1 WHERE token_hash = ?", json::array({sha256Hex(token)}));
  return Reply::ofJson(200, ctx.issueSession((*row)["user_id"], (*row)["email"]));
}

// Second half of the browser sign-in: redeems a code that authorize stored, provided the verifier
// hashes to the challenge given there.
Reply pkceGrant(BackendContext& ctx, const Call& call) {
  std::string code = textOr(call.body, "auth_code");
  std::string verifier = textOr(call.body, "code_verifier");
  if (code.empty() || verifier.empty()) return authError(400, "validation_failed", "invalid request: both auth code and code verifier should be non-empty");
  std::lock_guard<std::mutex> lock(ctx.mu);
  auto row = ctx.db.queryOne("SELECT c.*, u.email FROM oauth_codes c JOIN users u ON u.id = c.user_id "
                             "WHERE c.code_hash = ?",
                             json::array({sha256Hex(code)}));
  // Unknown, spent and expired codes share one answer. The last second still counts: with
  // expires_at 1000 the code works at 1000 and fails at 1001.
  if (!row || (*row)["used"].get<std::int64_t>() != 0 || (*row)["expires_at"].get<std::int64_t>() < nowSeconds()) {
    return authError(404, "flow_state_not_found", "invalid flow state, no valid flow state found");
  }
  // The code is spent by any exchange attempt, so a guessed verifier gets one try.
  ctx.db.run("UPDATE oauth_codes SET used = 1 WHERE code_hash = ?", json::array({sha256Hex(code)}));
  // S256 encodes the raw digest bytes, not their hexadecimal text; encoding the hex form would
  // never match a client's challenge.
  std::string challenge = base64UrlEncode(toString(sha256(toBytes(verifier))));
  if (challenge != (*row)["challenge"].get<std::string>()) {
    return authError(400, "bad_code_verifier", "code challenge does not match previously saved code verifier");
  }
  return Reply::ofJson(200, ctx.issueSession((*row)["user_id"], (*row)["email"]));
}

// First half of the browser sign-in. Bad parameters are answered directly as JSON; only after
// redirect_to has passed its test is the browser sent there, with a code or the scripted error.
Reply authorize(BackendContext& ctx, const Call& call) {
  std::string redirect = call.param("redirect_to");
  if (call.param("provider") != "google") return authError(400, "validation_failed", "Unsupported provider: provider is not enabled");
  bool loopback = redirect.rfind("http://127.0.0.1:", 0) == 0 || redirect.rfind("http://localhost:", 0) == 0;
  if (!loopback) return authError(400, "validation_failed", "redirect_to is not an allowed address");
  std::string challenge = call.param("code_challenge");
  // A SHA-256 digest has 256 bits, which at 6 bits per base64url character takes 43 characters
  // without padding.
  if (call.param("code_challenge_method") != "S256" || challenge.size() < 43) {
    return authError(400, "validation_failed", "code challenge must be S256 and 43 characters or more");
  }
  // A redirect that already has a query is extended with &, so /cb?x=1 becomes /cb?x=1&code=...
  std::string sep = redirect.find('?') == std::string::npos ? "?" : "&";
  std::lock_guard<std::mutex> lock(ctx.mu);
  std::string location;
  // A scripted error ends the flow before any user or code row is written.
  if (!ctx.oauthError.empty()) {
    location = redirect + sep + "error=" + urlEncode(ctx.oauthError);
    if (!ctx.oauthErrorDescription.empty()) location += "&error_description=" + urlEncode(ctx.oauthErrorDescription);
  } else {
    // The first sign-in of an address creates its account, already confirmed. The random password
    // is kept nowhere in clear, so nobody can use it for a password sign-in.
    auto user = ctx.db.queryOne("SELECT id FROM users WHERE email = ?", json::array({ctx.oauthEmail}));
    std::string userId = user ? (*user)["id"].get<std::string>()
                              : ctx.createUser(ctx.oauthEmail, randomHex(16), true, json::object());
    std::string code = randomUuid();
    // The challenge is stored with the code for pkceGrant to compare later. The code can be
    // redeemed for 300 seconds.
    ctx.db.run("INSERT INTO oauth_codes(code_hash, user_id, challenge, expires_at) VALUES (?, ?, ?, ?)",
               json::array({sha256Hex(code), userId, challenge, nowSeconds() + 300}));
    location = redirect + sep + "code=" + code;
  }
  Reply r{302, "", "text/html", {{"Location", location}}};
  return r;
}

// Creates an account, then either signs it in at once or leaves a confirmation mail, depending on
// autoConfirmSignUps.
Reply signUp(BackendContext& ctx, const Call& call) {
  std::string email = textOr(call.body, "email");
  std::string password = textOr(call.body, "password");
  if (!plausibleEmail(email)) return authError(400, "validation_failed", "Unable to validate email address: invalid format");
  if (password.size() < 6) return authError(422, "weak_password", "Password should be at least 6 characters.");
  // The body is known to be an object here, because otherwise the email would have been empty and
  // refused above; value() throws on anything else.
  json data = call.body.value("data", json::object());
  std::lock_guard<std::mutex> lock(ctx.mu);
  if (auto refusal = checkCaptchaToken(ctx, call.body)) return authError(400, "captcha_failed", *refusal);
  // Checked beforehand because the email column is UNIQUE and a second insert would fail in the
  // database. The captcha token is already spent by then.
  if (ctx.db.queryOne("SELECT id FROM users WHERE email = ?", json::array({email}))) {
    return authError(422, "user_already_exists", "User already registered");
  }
  std::string id = ctx.createUser(email, password, ctx.options.autoConfirmSignUps, data);
  if (ctx.options.autoConfirmSignUps) return Reply::ofJson(200, ctx.issueSession(id, email));
  mail(ctx, "confirm_signup", email, "Confirm your signup");
  // This reply carries no tokens, unlike the auto-confirmed one: the account cannot sign in with
  // its password until it is confirmed.
  return Reply::ofJson(200, {{"id", id},
                             {"email", email},
                             {"confirmation_sent_at", ctx.nextStamp()},
                             {"user", {{"id", id}, {"email", email}}}});
}

}  // namespace

// Method and path must both match, so GET /token falls through to nullopt. The functions called
// here lock ctx.mu themselves, and it is not recursive, so it must not be held on entry.
std::optional<Reply> handleAuth(BackendContext& ctx, Call& call) {
  const std::string& p = call.subpath;
  if (call.method == "POST" && p == "/token") {
    std::string grant = call.param("grant_type");
    if (grant == "password") return passwordGrant(ctx, call);
    if (grant == "refresh_token") return refreshGrant(ctx, call);
    if (grant == "pkce") return pkceGrant(ctx, call);
    // This refusal has the OAuth error and error_description fields instead of the shape authError
    // builds.
    return Reply::ofJson(400, {{"error", "unsupported_grant_type"},
                               {"error_description", "grant_type must be password, refresh_token or pkce"}});
  }
  if (call.method == "GET" && p == "/authorize") return authorize(ctx, call);
  if (call.method == "POST" && p == "/signup") return signUp(ctx, call);
  if (call.method == "POST" && p == "/recover") {
    std::string email = textOr(call.body, "email");
    if (email.empty()) return authError(422, "validation_failed", "Password recovery requires an email");
    std::lock_guard<std::mutex> lock(ctx.mu);
    // Known or not, the answer is the same, so the call reveals no accounts.
    if (ctx.db.queryOne("SELECT id FROM users WHERE email = ?", json::array({email}))) {
      // The redirect target is put in the subject, where a reader of the outbox can find it.
      mail(ctx, "recovery", email, "Reset your password (" + textOr(call.body, "redirect_to") + ")");
    }
    return Reply::ofJson(200, json::object());
  }
  if (call.method == "POST" && p == "/resend") {
    std::string email = textOr(call.body, "email");
    if (textOr(call.body, "type") != "signup") return authError(400, "validation_failed", "Missing one of these types: signup, email_change, sms, phone_change");
    if (email.empty()) return authError(400, "validation_failed", "Missing email");
    std::lock_guard<std::mutex> lock(ctx.mu);
    auto user = ctx.db.queryOne("SELECT confirmed FROM users WHERE email = ?", json::array({email}));
    // Unknown and already confirmed addresses get the same empty 200, only without a mail.
    if (user && (*user)["confirmed"].get<std::int64_t>() == 0) mail(ctx, "confirm_signup", email, "Confirm your signup");
    return Reply::ofJson(200, json::object());
  }
  if (call.method == "GET" && p == "/user") {
    // An empty userId means the request brought no valid bearer token. The reply is built from the
    // call alone, so no lock is needed.
    if (call.userId.empty()) return authError(401, "bad_jwt", "invalid JWT: unable to parse or verify signature");
    return Reply::ofJson(200, {{"id", call.userId}, {"email", call.email}, {"aud", "authenticated"}});
  }
  return std::nullopt;
}

}  // namespace corvane::standin
