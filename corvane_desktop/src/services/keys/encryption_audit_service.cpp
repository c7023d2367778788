/*
 * Writes key events to the audit table and reads them back as typed entries. An event's metadata
 * gets the cipher backend added and is encoded as JSON, falling back to plain texts when a value
 * cannot be encoded faithfully. Reading goes the other way and is lenient: what cannot be
 * interpreted becomes a default or stays as its stored name, so one odd row does not hide the
 * others. The service methods catch database errors themselves, so a failing log does not stop the
 * operation being logged.
 */
#include "services/keys/encryption_audit_service.h"

#include <array>
#include <cmath>
#include <iostream>

#include "common/visible_text.h"
#include "encryption/aes_gcm_encryptor.h"
#include "runtime/debug_lines.h"
#include "services/database/local_db.h"

namespace corvane {

namespace {

// Indexed by the enum's numeric value, so the order must match EncryptionAuditEventType exactly.
// These names are what the table stores; renaming one makes older rows read back without a known
// type.
constexpr std::array<const char*, 13> kEventTypeNames = {
    "setPassphrase",      "unlock",         "unlockFailed",    "lock",           "changePassphrase",
    "factoryReset",       "importFromManifest", "rotationBegin", "rotationProgress", "rotationComplete",
    "rotationAborted",    "logCleared",     "cipherBackendChanged"};

// Tells whether dump() would keep the value intact. Non-finite numbers are checked by hand because
// dump() writes them as null without an error; arrays and objects are searched to any depth.
bool representable(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!representable(item)) return false;
    }
    return true;
  }
  if (value.is_string()) {
    try {
      (void)value.dump();
    } catch (const Json::type_error&) {
      return false;  // not valid UTF-8
    }
  }
  return true;
}

// Strings come back without quotes and null as empty text. Other values become their JSON text,
// with invalid UTF-8 replaced instead of raising.
std::string textForm(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    double v = value.get<double>();
    return std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
  }
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string eventTypeName(EncryptionAuditEventType type) { return kEventTypeNames[static_cast<std::size_t>(type)]; }

std::string outcomeName(EncryptionAuditOutcome outcome) {
  return outcome == EncryptionAuditOutcome::success ? "success" : "failure";
}

// The match is exact, including case. The index found is the enum value, which again relies on the
// shared order.
std::optional<EncryptionAuditEventType> eventTypeFromName(const std::string& name) {
  for (std::size_t i = 0; i < kEventTypeNames.size(); ++i) {
    if (name == kEventTypeNames[i]) return static_cast<EncryptionAuditEventType>(i);
  }
  return std::nullopt;
}

std::optional<EncryptionAuditOutcome> outcomeFromName(const std::string& name) {
  if (name == "success") return EncryptionAuditOutcome::success;
  if (name == "failure") return EncryptionAuditOutcome::failure;
  return std::nullopt;
}

EncryptionAuditEntry EncryptionAuditEntry::fromRow(const Json& row) {
  EncryptionAuditEntry e;
  // Missing and null columns both read as none; a value that is not a string gives its JSON text,
  // so a stored 5 reads as "5".
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  if (auto it = row.find("id"); it != row.end() && it->is_number()) {
    double v = it->get<double>();
    // A fractional id is cut towards zero, so 7.9 gives 7. NaN and infinity give 0, since
    // converting them to an integer is undefined.
    e.id = it->is_number_integer() ? it->get<std::int64_t>() : (std::isfinite(v) ? std::int64_t(std::trunc(v)) : 0);
  }
  SystemTime parsed;
  // Parses into a separate variable, so a failed parse cannot leave a half-set time in the entry.
  if (auto ts = text("timestamp"); ts && parseIsoString(*ts, parsed)) e.timestamp = parsed;
  e.eventTypeName = text("event_type").value_or("");
  e.eventType = eventTypeFromName(e.eventTypeName);
  e.outcomeName = text("outcome").value_or("");
  e.outcome = outcomeFromName(e.outcomeName);
  e.detail = text("detail");
  if (auto meta = text("metadata_json"); meta && !meta->empty()) {
    // With exceptions switched off, bad JSON gives a discarded value, which the next line filters
    // out along with arrays and plain values.
    Json decoded = Json::parse(*meta, nullptr, false);
    if (!decoded.is_discarded() && decoded.is_object()) e.metadata = std::move(decoded);
  }
  return e;
}

std::string cipherBackendSlugFromStatus(const std::string& status) {
  // Tested first, so a status that contains both words counts as "portable".
  if (status.find("unavailable") != std::string::npos) return "portable";
  if (status.find("bcrypt-windows") != std::string::npos) return "bcrypt-windows";
  return "unknown";
}

// For "native=unavailable (library missing)" the parentheses are at 19 and 35, so the 15
// characters between them are returned. The search for "(" starts at "unavailable", so earlier
// parentheses are ignored. Empty parentheses count as no reason.
std::optional<std::string> cipherBackendFailureFromStatus(const std::string& status) {
  auto at = status.find("unavailable");
  if (at == std::string::npos) return std::nullopt;
  auto open = status.find('(', at);
  if (open == std::string::npos) return std::nullopt;
  auto close = status.find(')', open);
  if (close == std::string::npos || close == open + 1) return std::nullopt;
  return status.substr(open + 1, close - open - 1);
}

std::string currentCipherBackendSlug() { return cipherBackendSlugFromStatus(nativeStatus()); }
std::optional<std::string> currentCipherBackendFailure() { return cipherBackendFailureFromStatus(nativeStatus()); }

EncryptionAuditService& EncryptionAuditService::instance() {
  // Built before the service that refers to it, and so destroyed after it.
  static LocalDb db;
  static EncryptionAuditService service(db);
  return service;
}

// Keeps a reference to the database, which must outlive the service. The status function is stored
// and not called here, so each record sees the status of its own moment.
EncryptionAuditService::EncryptionAuditService(LocalDb& db, std::function<std::string()> cipherStatus)
    : db_(db), cipherStatus_(cipherStatus ? std::move(cipherStatus) : std::function<std::string()>(nativeStatus)) {}

void EncryptionAuditService::record(const std::optional<std::string>& detail, EncryptionAuditOutcome outcome,
                                    EncryptionAuditEventType eventType, const std::optional<Json>& metadata) {
  try {
    Json map = Json::object();
    // Metadata that is not an object is dropped, and the event is still recorded.
    if (metadata && metadata->is_object()) map = *metadata;
    // A backend named by the caller wins; otherwise the key is appended after the caller's own.
    if (!map.contains("cipher_backend")) map["cipher_backend"] = cipherBackendSlugFromStatus(cipherStatus_());
    std::string encoded;
    if (representable(map)) {
      encoded = map.dump();
    } else {
      // One unencodable value turns every top-level value into text, so {"ratio": NaN, "n": 3} is
      // stored as {"ratio":"NaN","n":"3"} plus the backend.
      Json texts = Json::object();
      for (auto& [key, value] : map.items()) texts[key] = textForm(value);
      encoded = texts.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    db_.appendEncryptionAuditEvent(detail, eventTypeName(eventType), encoded, outcomeName(outcome));
  } catch (const DatabaseReadOnlyError& e) {
    // A command that only reads works from a database it cannot write and
    // has said so once; the event goes to the run log, not the terminal.
    writeDebugLine("EncryptionAuditService: " + eventTypeName(eventType) + " not recorded: " + e.what());
  } catch (const std::exception& e) {
    std::cerr << "EncryptionAuditService.record failed: " << oneLineText(e.what()) << std::endl;
  } catch (...) {
    // Catches what does not derive from std::exception too, since callers rely on record() not
    // raising.
    std::cerr << "EncryptionAuditService.record failed: unknown error" << std::endl;
  }
}

// Keeps the order in which the database returns the rows. If an exception comes midway, the rows
// converted so far are discarded and the answer is empty.
std::vector<EncryptionAuditEntry> EncryptionAuditService::recent() {
  try {
    std::vector<EncryptionAuditEntry> out;
    for (const auto& row : db_.listEncryptionAuditEvents()) out.push_back(EncryptionAuditEntry::fromRow(row));
    return out;
  } catch (const std::exception& e) {
    std::cerr << "EncryptionAuditService.recent failed: " << oneLineText(e.what()) << std::endl;
    return {};
  }
}

std::int64_t EncryptionAuditService::count() {
  try {
    return db_.countEncryptionAuditEvents();
  } catch (const std::exception& e) {
    std::cerr << "EncryptionAuditService.count failed: " << oneLineText(e.what()) << std::endl;
    return 0;
  }
}

void EncryptionAuditService::clear() {
  try {
    db_.clearEncryptionAuditLog();
  } catch (const std::exception& e) {
    std::cerr << "EncryptionAuditService.clear failed: " << oneLineText(e.what()) << std::endl;
  }
  // Recorded after the delete, because a row written before it would be removed with the rest.
  record(std::string("Audit log cleared by user"), EncryptionAuditOutcome::success,
         EncryptionAuditEventType::logCleared);
}

}  // namespace corvane
