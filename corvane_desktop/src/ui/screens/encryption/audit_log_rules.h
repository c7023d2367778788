#pragma once
// The encryption audit log page's texts and its CSV export. Pure; any thread.
//
// CSV: the header "id,timestamp,event_type,outcome,detail,metadata_json",
// then one line per entry in the order given; every line ends with one LF.
// The id is written bare; the UTC time with milliseconds and "Z" (six
// fraction digits when the time carries microseconds); the stored type and
// outcome texts as stored; the detail (empty when none); the metadata as
// compact JSON (empty when none, "{}" for an empty map). Fields after the id
// that begin with "=", "+", "-", "@", a tab or a CR get a leading "'" so a
// spreadsheet does not run them as formulas (details carry error and path
// texts that other processes write); then a field that holds a comma, a
// double quote or a LF is quoted with its quotes doubled (a CR alone is not).
#include <QtCore/QString>
#include <QtGui/QColor>

#include <string>
#include <vector>

#include "services/keys/encryption_audit_service.h"

namespace corvane::ui {

// "set passphrase", ... ; a type that names none: the stored text.
QString auditTypeLabel(const EncryptionAuditEntry& entry);
// Red for a failure; else green, amber (rotation events) or red (reset,
// log cleared) by type.
QColor auditTypeColour(const EncryptionAuditEntry& entry);
bool auditIsFailure(const EncryptionAuditEntry& entry);
// "Showing <n> of <total> event<s>. Newest first. ..." (no "s" exactly when
// total is 1).
QString auditSummary(std::size_t shown, std::int64_t total);
// The local time as "yyyy-MM-dd HH:mm:ss".
QString auditLocalTime(SystemTime time);
// The metadata as JSON indented by two spaces; empty when there is none or
// it is an empty map.
QString auditMetadataText(const EncryptionAuditEntry& entry);

std::string csvField(const std::string& text);
std::string csvTimestamp(SystemTime time);
std::string auditCsv(const std::vector<EncryptionAuditEntry>& entries);
// "encryption-audit-2026-12-13T17-45-12.csv" for that UTC time.
QString auditExportName(SystemTime now);

}  // namespace corvane::ui
