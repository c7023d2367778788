/*
 * Holds the state the routes work on and the operations that must stay consistent across them:
 * preparing the database, handing out ordered time stamps, creating users and sessions, and
 * signing chunk addresses. Two mutexes divide the work. The database and stamp methods take no
 * lock themselves and rely on the caller holding mu, while delays and held requests wait on
 * sleepMu_, so a waiting request need not block the others. The free functions at the end read
 * untrusted JSON and text without throwing on a wrong type.
 */
#include "account_backend/backend_context.h"

#include <cctype>
#include <chrono>
#include <regex>

#include "common/time_format.h"

namespace corvane::standin {

namespace {
// Run at every start. IF NOT EXISTS keeps the rows of an existing file, but also means that a
// column added here does not reach a table that already exists; the constructor has to add it
// separately.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY, email TEXT UNIQUE NOT NULL, salt TEXT NOT NULL, password_hash TEXT NOT NULL,
  confirmed INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, used INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS spent_refresh_tokens (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, token_id TEXT NOT NULL, issued_at TEXT NOT NULL,
  presented_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS oauth_codes (
  code_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, challenge TEXT NOT NULL, expires_at INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS profiles (
  id TEXT PRIMARY KEY, email TEXT, data_region TEXT, organization_name TEXT, storage_region TEXT,
  onboarded_at TEXT, storage_used_bytes INTEGER NOT NULL DEFAULT 0,
  storage_limit_bytes INTEGER NOT NULL DEFAULT 107374182400, brand_company_name TEXT, logo_url TEXT,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, name TEXT, alias TEXT, platform TEXT, os_version TEXT,
  agent_version TEXT, key_hash TEXT NOT NULL, last_seen_at TEXT, last_backup_at TEXT,
  status TEXT NOT NULL DEFAULT 'active', created_at TEXT NOT NULL, installation_id TEXT);
CREATE TABLE IF NOT EXISTS device_keys (key_hash TEXT PRIMARY KEY, device_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS directives (
  id TEXT PRIMARY KEY, device_id TEXT NOT NULL, directive_type TEXT NOT NULL, payload TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending', result TEXT, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, device_id TEXT, job_type TEXT, destination TEXT,
  status TEXT NOT NULL, files_total INTEGER, total_bytes INTEGER, files_processed INTEGER,
  bytes_uploaded INTEGER, dedup_savings INTEGER, error_message TEXT, manifest_key TEXT, backup_set_id TEXT,
  backup_set_name TEXT, file_manifest TEXT, file_versions TEXT, uploaded_chunks TEXT, started_at TEXT NOT NULL,
  completed_at TEXT);
CREATE TABLE IF NOT EXISTS vault_chunks (
  user_id TEXT NOT NULL, hash TEXT NOT NULL, data BLOB NOT NULL, PRIMARY KEY (user_id, hash));
CREATE TABLE IF NOT EXISTS reports (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, device_id TEXT, backup_set_id TEXT, backup_set_name TEXT,
  status TEXT, completed_at TEXT, body TEXT NOT NULL, email_sent_at TEXT, email_recipients TEXT,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS report_idempotency (
  user_id TEXT NOT NULL, idempotency_key TEXT NOT NULL, report_id TEXT NOT NULL,
  PRIMARY KEY (user_id, idempotency_key));
CREATE TABLE IF NOT EXISTS notification_emails (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, email TEXT NOT NULL, notify_on_success INTEGER,
  notify_on_failure INTEGER, notify_on_warning INTEGER, notify_on_ransomware INTEGER, created_at TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1, UNIQUE(user_id, email));
CREATE TABLE IF NOT EXISTS backup_sets (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, row TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT);
CREATE TABLE IF NOT EXISTS ai_assets (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, asset_type TEXT, provider TEXT, name TEXT, size_bytes INTEGER,
  metadata TEXT, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS ai_snapshots (
  id TEXT PRIMARY KEY, asset_id TEXT NOT NULL, user_id TEXT NOT NULL, job_id TEXT, version_label TEXT,
  size_bytes INTEGER, encrypted_size INTEGER, chunk_hashes TEXT, metadata TEXT, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS ai_connections (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, provider TEXT, display_name TEXT, encrypted_credential TEXT,
  endpoint TEXT, status TEXT NOT NULL DEFAULT 'active', created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS outbox (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, recipient TEXT NOT NULL, subject TEXT,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS requests (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, record TEXT NOT NULL);
)SQL";

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// Integer division drops the fraction of a second.
std::int64_t nowSeconds() { return nowMicros() / 1000000; }
std::string stampOf(std::int64_t micros) {
  return utcIsoString(SystemTime(std::chrono::microseconds(micros)));
}
}  // namespace

// The later members are built from the options member, not from opts, which has been moved from by
// then; this relies on options being declared first in the class. The body then brings an existing
// file up to date around the schema run.
BackendContext::BackendContext(AccountBackendOptions opts)
    : options(std::move(opts)), db(options.dbPath), signer(options.jwtSecret), oauthEmail(options.googleEmail) {
  // A file of an older stand-in kept one vault for every account: its chunks
  // cannot be given to an account, so they go.
  if (!db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'vault_chunks'").empty() &&
      db.query("SELECT name FROM pragma_table_info('vault_chunks') WHERE name = 'user_id'").empty()) {
    // Must happen before the schema runs, since CREATE TABLE IF NOT EXISTS would keep the old
    // table. The first query is needed because a missing table also reports no user_id column, and
    // dropping it would fail.
    db.exec("DROP TABLE vault_chunks;");
  }
  db.exec(kSchema);
  // A file of an older stand-in knew devices by name only.
  if (db.query("SELECT name FROM pragma_table_info('devices') WHERE name = 'installation_id'").empty()) {
    // A new file already has the column from the schema and skips this. Existing devices get NULL.
    db.exec("ALTER TABLE devices ADD COLUMN installation_id TEXT;");
  }
}

// If the clock stands still or steps back, the stamp advances by one microsecond: after 1000, a
// clock of 990 gives 1001, a clock of 5000 gives 5000. The caller holds mu, or two threads could
// get the same stamp.
std::string BackendContext::nextStamp() {
  lastStampMicros_ = std::max(nowMicros(), lastStampMicros_ + 1);
  return stampOf(lastStampMicros_);
}

// Without the + 1 it may equal the last stamp handed out. The value is remembered, so the next
// nextStamp is later even within the same microsecond.
std::string BackendContext::cursorStamp() {
  lastStampMicros_ = std::max(nowMicros(), lastStampMicros_);
  return stampOf(lastStampMicros_);
}

// The refresh token leaves in clear only in this reply; the table gets its hash, with used at its
// default of 0. The caller holds mu.
json BackendContext::issueSession(const std::string& userId, const std::string& email) {
  std::string refresh = randomHex(24);
  db.run("INSERT INTO refresh_tokens(token_hash, user_id, created_at) VALUES (?, ?, ?)",
         json::array({sha256Hex(refresh), userId, nextStamp()}));
  return json{{"access_token", signer.issue(userId, email, options.accessTokenTtlSeconds)},
              {"token_type", "bearer"},
              {"expires_in", options.accessTokenTtlSeconds},
              {"refresh_token", refresh},
              {"user", {{"id", userId}, {"email", email}, {"aud", "authenticated"}}}};
}

// Writes the user and its profile under one id and one stamp. The caller holds mu and has checked
// that the email is free, as the column is UNIQUE.
std::string BackendContext::createUser(const std::string& email, const std::string& password, bool confirmed,
                                       const json& data) {
  std::string id = randomUuid();
  std::string salt = randomHex(16);
  std::string now = nextStamp();
  db.run("INSERT INTO users(id, email, salt, password_hash, confirmed, created_at) VALUES (?, ?, ?, ?, ?, ?)",
         json::array({id, email, salt, passwordHash(password, salt), confirmed, now}));
  // The is_object tests are needed because value() throws on other JSON types; without an object,
  // region and organization name become NULL.
  db.run("INSERT INTO profiles(id, email, data_region, organization_name, created_at) VALUES (?, ?, ?, ?, ?)",
         json::array({id, email, data.is_object() ? data.value("region", json(nullptr)) : json(nullptr),
                      data.is_object() ? data.value("organization_name", json(nullptr)) : json(nullptr), now}));
  return id;
}

// The signature covers method, hash, user and expiry, separated by newlines. The method is not in
// the address, so checkChunkSignature must get it from its caller, and an address signed for GET
// fails for PUT. Both functions must build exactly the same text.
std::string BackendContext::signChunkUrl(const std::string& method, const std::string& hash,
                                         const std::string& userId) {
  // The address is valid for one hour.
  std::string expires = std::to_string(nowSeconds() + 3600);
  std::string sig = hmacSha256Hex(signer.secret(), method + "\n" + hash + "\n" + userId + "\n" + expires);
  return rootUrl + "/storage/v1/vault/" + hash + "?user=" + userId + "&expires=" + expires + "&sig=" + sig;
}

bool BackendContext::checkChunkSignature(const std::string& method, const std::string& hash,
                                         const std::string& userId, const std::string& expires,
                                         const std::string& signature) const {
  std::string expected = hmacSha256Hex(signer.secret(), method + "\n" + hash + "\n" + userId + "\n" + expires);
  // The loop below indexes both strings by the expected length, so the lengths must match first.
  if (expected.size() != signature.size()) return false;
  unsigned diff = 0;
  // Differences are collected over the full length instead of stopping at the first, so the
  // running time does not show how much of a guess was right.
  for (std::size_t i = 0; i < expected.size(); ++i) diff |= static_cast<unsigned>(expected[i] ^ signature[i]);
  if (diff != 0) return false;
  try {
    // stoll throws on text that is no number or is too large, which counts as a refusal. At the
    // expiry second itself the address is already invalid.
    return std::stoll(expires) > nowSeconds();
  } catch (...) {
    return false;
  }
}

// Works on a copy, so the caller's row keeps its key hash and owner.
json BackendContext::publicDevice(const json& row) const {
  json out = row;
  out.erase("key_hash");
  out.erase("user_id");
  return out;
}

// The first matching rule wins, so the order of faults matters. An empty method matches every
// method, and the path only has to begin with the prefix.
std::optional<AccountBackendFault> BackendContext::takeFault(const std::string& method, const std::string& path) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    if (path.rfind(it->pathPrefix, 0) != 0) continue;
    // Copied first, because the erase below invalidates the iterator.
    AccountBackendFault hit = *it;
    // A rule with times 2 is hit twice and then removed; one with times 0 is never counted down
    // and stays.
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    return hit;
  }
  return std::nullopt;
}

// Returns early only when the server stops. A release() also wakes it, but the predicate sends it
// back to wait out the remaining time.
void BackendContext::sleepFor(int ms) {
  std::unique_lock<std::mutex> lock(sleepMu_);
  sleepCv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

// Taking the number before waiting keeps a release in between from being lost: with 3 releases
// given this returns 4, and if the fourth comes first, waitForRelease(4) returns at once.
std::uint64_t BackendContext::nextRelease() {
  std::lock_guard<std::mutex> lock(sleepMu_);
  return releases_ + 1;
}

// One release lets go every request whose number has been reached, not just one. heldNow_ counts
// the requests inside this call.
void BackendContext::waitForRelease(std::uint64_t release) {
  std::unique_lock<std::mutex> lock(sleepMu_);
  ++heldNow_;
  sleepCv_.wait(lock, [&] { return stopping_ || releases_ >= release; });
  --heldNow_;
}

void BackendContext::release() {
  {
    std::lock_guard<std::mutex> lock(sleepMu_);
    ++releases_;
  }
  // Sleepers and held requests share the condition variable, so waking just one could pick a
  // thread that cannot proceed.
  sleepCv_.notify_all();
}

int BackendContext::heldNow() {
  std::lock_guard<std::mutex> lock(sleepMu_);
  return heldNow_;
}

void BackendContext::wakeSleepers() {
  {
    std::lock_guard<std::mutex> lock(sleepMu_);
    // Set under the mutex so that a thread about to wait cannot miss it. It is never reset, so
    // later waits return immediately.
    stopping_ = true;
  }
  sleepCv_.notify_all();
}

// The order matters: operator[] on a const object requires that the key exists.
bool isText(const json& body, const char* key) {
  return body.is_object() && body.contains(key) && body[key].is_string();
}

// A value of another type is not converted: a number 5 gives the fallback, not "5".
std::string textOr(const json& body, const char* key, const std::string& fallback) {
  return isText(body, key) ? body[key].get<std::string>() : fallback;
}

std::string urlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned because isalnum is undefined for negative values and the shifts
  // below index kHex. UTF-8 is escaped byte by byte, so é becomes %C3%A9.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

bool isUuid(const std::string& text) {
  // Static, so the pattern is compiled only once. It checks the 8-4-4-4-12 grouping of hex digits,
  // not the version.
  static const std::regex pattern("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return std::regex_match(text, pattern);
}

json parseJsonText(const json& value, const json& fallback) {
  if (!value.is_string()) return fallback;
  // With exceptions off, bad text yields a discarded value, replaced by the fallback. The text
  // null is valid JSON and gives null, not the fallback.
  auto parsed = json::parse(value.get<std::string>(), nullptr, false);
  return parsed.is_discarded() ? fallback : parsed;
}

}  // namespace corvane::standin
