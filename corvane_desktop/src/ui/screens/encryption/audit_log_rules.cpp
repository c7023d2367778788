/*
 * Turns encryption audit entries into what the user reads: labels, colours and local times for the
 * cards, and a CSV text with its file name for export. The functions keep no state and work only
 * from their arguments. auditCsv builds each row by passing values through csvField, after
 * csvTimestamp for the time and asUtf8 for stored texts. Times on screen are local, while those in
 * the export and its name are UTC.
 */
#include "ui/screens/encryption/audit_log_rules.h"

#include <QtCore/QDateTime>

#include <chrono>
#include <cstdio>

#include "ui/theme/app_theme.h"

namespace corvane::ui {

namespace {

using Type = EncryptionAuditEventType;

// The stored texts come from any process that writes the log (details hold
// paths and error texts); the file is UTF-8, so a byte sequence that is not
// becomes U+FFFD instead of passing through.
std::string asUtf8(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())).toStdString(); }

}  // namespace

QString auditTypeLabel(const EncryptionAuditEntry& entry) {
  if (!entry.eventType) return QString::fromStdString(entry.eventTypeName);
  switch (*entry.eventType) {
    case Type::setPassphrase: return QStringLiteral("set passphrase");
    case Type::unlock: return QStringLiteral("unlock");
    case Type::unlockFailed: return QStringLiteral("unlock failed");
    case Type::lock: return QStringLiteral("lock");
    case Type::changePassphrase: return QStringLiteral("change passphrase");
    case Type::factoryReset: return QStringLiteral("factory reset");
    case Type::importFromManifest: return QStringLiteral("import manifest");
    case Type::rotationBegin: return QStringLiteral("rotation begin");
    case Type::rotationProgress: return QStringLiteral("rotation progress");
    case Type::rotationComplete: return QStringLiteral("rotation complete");
    case Type::rotationAborted: return QStringLiteral("rotation aborted");
    case Type::logCleared: return QStringLiteral("log cleared");
    case Type::cipherBackendChanged: return QStringLiteral("cipher backend");
  }
  // Reached only by an enum value without a case above; like an entry with no parsed type, it
  // shows its stored name.
  return QString::fromStdString(entry.eventTypeName);
}

bool auditIsFailure(const EncryptionAuditEntry& entry) {
  return entry.outcome == EncryptionAuditOutcome::failure;
}

// Failure is tested first, so a failed rotationBegin gets the error colour, not the warning one.
// An empty eventType equals none of the types, so an unrecognised event that did not fail gets the
// success colour. AuditEventCard picks its border by comparing with these colours; a new one would
// fall to the success border there.
QColor auditTypeColour(const EncryptionAuditEntry& entry) {
  if (auditIsFailure(entry) || entry.eventType == Type::factoryReset || entry.eventType == Type::logCleared) {
    return AppTheme::error();
  }
  if (entry.eventType == Type::rotationBegin || entry.eventType == Type::rotationProgress ||
      entry.eventType == Type::rotationComplete || entry.eventType == Type::rotationAborted) {
    return AppTheme::warning();
  }
  return AppTheme::success();
}

QString auditSummary(std::size_t shown, std::int64_t total) {
  // The log can be cleared (and the clearing is itself an event), so it is
  // not called append-only here.
  return QStringLiteral("Showing %1 of %2 event%3. Newest first. Audit records cannot be edited; clearing them is "
                        "itself recorded. No key material is logged.")
      .arg(shown)
      .arg(total)
      .arg(total == 1 ? QString() : QStringLiteral("s"));
}

QString auditLocalTime(SystemTime time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString auditMetadataText(const EncryptionAuditEntry& entry) {
  // The empty result makes the card hide its metadata block.
  if (!entry.metadata || !entry.metadata->is_object() || entry.metadata->empty()) return {};
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw.
  return QString::fromStdString(entry.metadata->dump(2, ' ', false, Json::error_handler_t::replace));
}

std::string csvField(const std::string& text) {
  std::string field = text;
  if (!field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '-' || field[0] == '@' ||
                         field[0] == '\t' || field[0] == '\r')) {
    // Spreadsheets can take such a first character for a formula. The apostrophe goes in before
    // quoting, so it lands inside the quotes: =a,"b" becomes "'=a,""b""".
    field.insert(field.begin(), '\'');
  }
  if (field.find_first_of(",\"\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (char c : field) {
    if (c == '"') quoted += "\"\"";
    else quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string csvTimestamp(SystemTime time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto seconds = micros / 1000000;
  auto fraction = micros % 1000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // microsecond before the epoch gives 0 and -1, corrected to second -1 and fraction 999999.
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  const QDateTime whole = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
  std::string text = whole.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString();
  // Room for the dot, six digits and the terminating null.
  char digits[8];
  // Whole milliseconds print three digits, others six: 250000 gives .250 and 250001 gives .250001.
  if (fraction % 1000 == 0) std::snprintf(digits, sizeof digits, ".%03lld", static_cast<long long>(fraction / 1000));
  else std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(fraction));
  return text + digits + "Z";
}

std::string auditCsv(const std::vector<EncryptionAuditEntry>& entries) {
  std::string out = "id,timestamp,event_type,outcome,detail,metadata_json\n";
  for (const auto& e : entries) {
    out += std::to_string(e.id);
    out += ',' + csvField(csvTimestamp(e.timestamp));
    out += ',' + csvField(asUtf8(e.eventTypeName));
    out += ',' + csvField(asUtf8(e.outcomeName));
    out += ',' + csvField(asUtf8(e.detail.value_or("")));
    // Indent -1 keeps the JSON on one line; absent metadata leaves the field empty.
    out += ',' + csvField(e.metadata ? e.metadata->dump(-1, ' ', false, Json::error_handler_t::replace) : std::string());
    out += '\n';
  }
  return out;
}

QString auditExportName(SystemTime now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const QString iso = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
  // Windows forbids colons in file names, so 08:30:05 becomes 08-30-05.
  return QStringLiteral("encryption-audit-") + QString(iso).replace(QLatin1Char(':'), QLatin1Char('-')) +
         QStringLiteral(".csv");
}

}  // namespace corvane::ui
