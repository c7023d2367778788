// The pure rules of the encryption pages: conditions, the rotation banner,
// intervals, relative times, the manifest checks of an import, the rotation
// page's lines and the audit log's labels and CSV.
#include <gtest/gtest.h>

#include "services/keys/encryption_manifest_fields.h"
#include "ui/screens/encryption/audit_log_rules.h"
#include "ui/screens/encryption/confirm_dialogs.h"
#include "ui/screens/encryption/dek_rotation_rules.h"
#include "ui/screens/encryption/encryption_rules.h"
#include "ui/theme/app_theme.h"

namespace corvane::ui {
namespace {

// Configured is looked at first, so an unlocked flag without a set-up still reads as
// notConfigured. The flag decides between locked and unlocked only once configured is true.
TEST(EncryptionRulesTest, ConditionsFollowConfiguredThenUnlocked) {
  EXPECT_EQ(encryptionCondition(false, false), EncryptionCondition::notConfigured);
  EXPECT_EQ(encryptionCondition(false, true), EncryptionCondition::notConfigured);
  EXPECT_EQ(encryptionCondition(true, false), EncryptionCondition::locked);
  EXPECT_EQ(encryptionCondition(true, true), EncryptionCondition::unlocked);
}

// The braces fill active, id, total and done in that order, so {3, 1} means one manifest of three:
// 33.3 goes down to 33, while two of three, 66.7, goes up to 67.
TEST(EncryptionRulesTest, RotationPercentRoundsAndSurvivesAnEmptyPlan) {
  EXPECT_EQ(rotationPercent({true, "r", 3, 1, std::nullopt}), 33);
  EXPECT_EQ(rotationPercent({true, "r", 3, 2, std::nullopt}), 67);
  EXPECT_EQ(rotationPercent({true, "r", 8, 1, std::nullopt}), 13);  // 12.5 rounds up
  // A rotation with no manifests has a total of 0 and must give 0 percent, not a division by zero.
  EXPECT_EQ(rotationPercent({true, "r", 0, 0, std::nullopt}), 0);
}

// After an abort that stopped part-way the banner says so, and that Abort
// finishes it; otherwise it is the paused rotation's text.
TEST(EncryptionRulesTest, TheBannerOfAnAbortThatStoppedSaysHowToFinishIt) {
  DekRotationStatus status;
  status.active = true;
  status.manifestsTotal = 12;
  // 4 of 12 is 33.3, the 33% the banner must show. The third argument is left at false, so no
  // rotation runs in this window and the text is the paused one.
  status.manifestsDone = 4;
  EXPECT_TRUE(rotationBannerText(status, true).startsWith(QStringLiteral("A DEK rotation is paused at 33% complete")));
  // The same status is reused with only two fields changed: abortBegun alone switches the banner
  // to the abort text, and the count goes back to 0 of 12.
  status.abortBegun = true;
  status.manifestsDone = 0;
  EXPECT_EQ(rotationBannerText(status, true),
            QStringLiteral("Abort & Revert stopped before it finished; the DEK rotation is at 0% complete (0/12 "
                           "manifests). Click \"Abort & Revert\" to finish returning every backup to the previous key, "
                           "or \"Resume\" to move every backup to the new key. Every restore point stays restorable "
                           "meanwhile."));
}

// The pairs sit on both sides of each midpoint. 45 is 15 away from both 30 and 60 and goes to 60;
// 135 is 45 away from both 90 and 180 and goes to 180. Between 180 and 365 no whole day ties: 272
// is 92 from 180 and 93 from 365, and 273 is the reverse. Values outside the range, such as -5 or
// 1000, land on the end choices.
TEST(EncryptionRulesTest, NearestIntervalGivesTiesToTheLargerChoice) {
  const std::vector<std::pair<std::int64_t, int>> cases = {
      {30, 30}, {44, 30}, {45, 60}, {46, 60}, {75, 90}, {120, 90}, {135, 180}, {136, 180},
      {272, 180}, {273, 365}, {1000, 365}, {1, 30}, {-5, 30}};
  for (const auto& [days, shown] : cases) EXPECT_EQ(shownInterval(days), shown) << days;
  EXPECT_EQ(storedInterval(std::nullopt), 90);
  EXPECT_EQ(storedInterval(DekRotationScheduleInfo{true, 0, {}, {}}), 90);
  EXPECT_EQ(storedInterval(DekRotationScheduleInfo{true, -3, {}, {}}), 90);
  // A disabled schedule keeps its interval, and 45 comes back as stored although it is not one of
  // the choices. Rounding to a choice is left to shownInterval.
  EXPECT_EQ(storedInterval(DekRotationScheduleInfo{false, 45, {}, {}}), 45);
}

TEST(EncryptionRulesTest, RelativeTimesTruncateToWholeUnits) {
  // A fixed instant stands in for the clock, so the offsets below give the same texts on every
  // run.
  const SystemTime now = fromEpochMillis(1'800'000'000'000);
  const auto at = [now](std::int64_t seconds) { return now + std::chrono::seconds(seconds); };
  // The largest unit that fits is used and the rest is dropped: 7199 seconds is one second short
  // of two hours and reads "in 1 hour", and 25 hours read "in 1 day". The direction comes from the
  // sign before truncation, so -30 is "0 minutes ago" while 0 and 30 are "in 0 minutes".
  const std::vector<std::pair<std::int64_t, QString>> cases = {
      {0, "in 0 minutes"},        {30, "in 0 minutes"},      {60, "in 1 minute"},   {119, "in 1 minute"},
      {3600, "in 1 hour"},        {7199, "in 1 hour"},       {25 * 3600, "in 1 day"}, {3 * 86400, "in 3 days"},
      {-3600, "1 hour ago"},      {-30, "0 minutes ago"},    {-2 * 86400, "2 days ago"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(fmtRelative(at(seconds), now), text) << seconds;
  // A missing time has its own word on each side: Never for the last rotation, Pending for the
  // next.
  EXPECT_EQ(scheduleStatusLine({true, 90, std::nullopt, std::nullopt}, now),
            "Last rotation: Never  •  Next rotation: Pending");
  // A next rotation exactly at now already counts as due, where fmtRelative alone would say "in 0
  // minutes".
  EXPECT_EQ(scheduleStatusLine({true, 90, at(-86400), now}, now), "Last rotation: 1 day ago  •  Next rotation: Due now");
}

TEST(EncryptionRulesTest, ImportChecksRefuseInTheirOrder) {
  const KdfParams params = KdfParams::owasp2024Default(Bytes(16, 7));
  Json v2 = Json::object();
  injectEncryptionFields(v2, Bytes(60, 9), params);
  Json v1 = Json::object();
  // The same fields without a wrapped master key: the manifest counts as encrypted but has nothing
  // to import.
  injectEncryptionFields(v1, std::nullopt, params);
  // Starts as a copy of the importable manifest, so the spoiled kdf_params is the only possible
  // reason for its refusal.
  Json broken = v2;
  broken["kdf_params"] = "not an object";
  struct Case {
    std::string bytes;
    QString refusalStart;  // empty: importable
  };
  // The first two cases share a prefix: text that does not parse and a valid JSON array are both
  // refused as not valid JSON, the second with a fixed ending. The wording of the parser's own
  // error is left unchecked, which is why only the start is compared.
  const std::vector<Case> cases = {
      {"not json {", "Selected file is not valid JSON: "},
      {"[1, 2]", "Selected file is not valid JSON: expected a JSON object"},
      {broken.dump(), "Manifest encryption fields are malformed: "},
      {R"({"files": []})", "This manifest is plaintext (no encryption). Nothing to import."},
      {v1.dump(), "This manifest is encrypted but does not carry a master-key envelope (older v1 format)."},
      {v2.dump(), ""},
  };
  for (const Case& c : cases) {
    const auto result = checkManifestForImport(c.bytes);
    // The empty marker needs its own branch, because startsWith with an empty string is true for
    // any refusal and would let an unexpected one pass.
    if (c.refusalStart.isEmpty()) {
      ASSERT_TRUE(std::holds_alternative<ImportableSetup>(result)) << c.bytes;
      EXPECT_EQ(std::get<ImportableSetup>(result).wrappedMasterKey, Bytes(60, 9));
      EXPECT_EQ(std::get<ImportableSetup>(result).params, params);
    } else {
      // The alternative is asserted before std::get, which throws when the variant holds the other
      // type.
      ASSERT_TRUE(std::holds_alternative<QString>(result)) << c.bytes;
      EXPECT_TRUE(std::get<QString>(result).startsWith(c.refusalStart)) << std::get<QString>(result).toStdString();
    }
  }
}

// Blanks, tabs and newlines are dropped at the ends only. Case, punctuation and a space inside the
// word still make it fail, and so does an empty field.
TEST(EncryptionRulesTest, TypedWordIsTrimmedButOtherwiseExact) {
  for (const char* yes : {"RESET", "  RESET", "RESET  ", "\tRESET\n"}) EXPECT_TRUE(typedWordMatches(yes, "RESET")) << yes;
  for (const char* no : {"reset", "Reset", "RESET.", "RESETX", "RE SET", ""}) EXPECT_FALSE(typedWordMatches(no, "RESET")) << no;
}

TEST(DekRotationRulesTest, LinesAndSharesFollowTheNewestItem) {
  EXPECT_EQ(groupDigits(0), "0");
  EXPECT_EQ(groupDigits(999), "999");
  EXPECT_EQ(groupDigits(1000), "1,000");
  EXPECT_EQ(groupDigits(1234567), "1,234,567");
  // With no progress yet each line has a fixed resting text and the bar stands at 0, also when the
  // total is 0.
  EXPECT_EQ(detailLine(std::nullopt), "—");
  EXPECT_EQ(manifestLine(std::nullopt, 0), "Manifest 0 of 0");
  EXPECT_EQ(progressFraction(std::nullopt, 0), 0.0);

  DekRotationChunkProgress chunk;
  chunk.manifestsDone = 1;
  chunk.chunksDone = 1440;
  chunk.chunksTotal = 12000;
  chunk.manifestIndex = 1;
  chunk.manifestsTotal = 3;
  const auto view = RotationProgressView::of(chunk);
  EXPECT_EQ(detailLine(view), "Rotating manifest 1/3: chunks 1,440 / 12,000");
  // 1,440 of 12,000 chunks is 0.12. The fraction is an optional, dereferenced here because this
  // view does carry chunk counts.
  EXPECT_DOUBLE_EQ(*chunkProgressFraction(view), 0.12);
  EXPECT_EQ(manifestLine(view, 3), "Manifest 1 of 3");
  // The overall bar moves by whole manifests: one done of three is 1/3, and the 0.12 of chunk
  // progress is not added to it.
  EXPECT_NEAR(progressFraction(view, 3), 1.0 / 3, 1e-9);

  // Progress without chunk counts: the detail line falls back to the manifest's path and the chunk
  // fraction is empty, not 0.
  const auto plain = RotationProgressView::of(DekRotationProgress(2, "users/u/sets/s/manifests/2.json", false));
  EXPECT_EQ(detailLine(plain), "Current: users/u/sets/s/manifests/2.json");
  EXPECT_FALSE(chunkProgressFraction(plain));
  EXPECT_EQ(detailLine(RotationProgressView::of(DekRotationProgress(3, "", true))), "—");
  // More manifests done than the total, 5 of 3, is held at a full bar.
  EXPECT_DOUBLE_EQ(progressFraction(RotationProgressView::of(DekRotationProgress(5, "", true)), 3), 1.0);
}

// Builds an entry the way a stored row reads: the parsed enum values next to the raw names. The
// raw names let a type or outcome unknown to the enums keep its own text in labels and in the CSV.
EncryptionAuditEntry entry(std::int64_t id, std::string type, std::string outcome, std::optional<std::string> detail,
                           std::optional<Json> metadata = std::nullopt, SystemTime at = fromEpochMillis(0)) {
  EncryptionAuditEntry e;
  e.id = id;
  e.timestamp = at;
  e.eventType = eventTypeFromName(type);
  e.eventTypeName = type;
  e.outcome = outcomeFromName(outcome);
  e.outcomeName = outcome;
  e.detail = std::move(detail);
  e.metadata = std::move(metadata);
  return e;
}

// A type without a label of its own shows its raw name and takes its colour from the outcome. Some
// types colour even a success differently: rotationBegin warns and logCleared uses the error
// colour. A failed unlock is shown as an error.
TEST(AuditLogRulesTest, LabelsAndColoursByTypeAndOutcome) {
  EXPECT_EQ(auditTypeLabel(entry(1, "importFromManifest", "success", {})), "import manifest");
  EXPECT_EQ(auditTypeLabel(entry(1, "cipherBackendChanged", "success", {})), "cipher backend");
  EXPECT_EQ(auditTypeLabel(entry(1, "somethingNew", "success", {})), "somethingNew");
  EXPECT_EQ(auditTypeColour(entry(1, "somethingNew", "success", {})), AppTheme::success());
  EXPECT_EQ(auditTypeColour(entry(1, "somethingNew", "failure", {})), AppTheme::error());
  EXPECT_EQ(auditTypeColour(entry(1, "rotationBegin", "success", {})), AppTheme::warning());
  EXPECT_EQ(auditTypeColour(entry(1, "logCleared", "success", {})), AppTheme::error());
  EXPECT_EQ(auditTypeColour(entry(1, "unlock", "failure", {})), AppTheme::error());
  EXPECT_EQ(auditSummary(0, 0).left(25), "Showing 0 of 0 events. Ne");
  EXPECT_TRUE(auditSummary(1, 1).startsWith("Showing 1 of 1 event. Newest first."));
  EXPECT_TRUE(auditSummary(200, 250).startsWith("Showing 200 of 250 events."));
}

// A cell starting with =, +, -, @, tab or carriage return gets a leading apostrophe, since a
// spreadsheet could run it as a formula. The guard comes before the quoting, so =a,b ends as '=a,b
// inside the quotes. Commas, quotes and newlines cause quoting, but a carriage return in the
// middle does not.
TEST(AuditLogRulesTest, CsvFieldsQuoteAndGuardFormulaStarts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\ralone", "cr\ralone"},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@cmd", "'@cmd"},
      {"\tx", "'\tx"},
      {"\rx", "'\rx"},
      {"=a,b", "\"'=a,b\""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(csvField(in), out) << in;
}

TEST(AuditLogRulesTest, CsvWritesOneLinePerEntryWithUtcTimesAndCompactMetadata) {
  const SystemTime at = fromEpochMillis(1'797'183'912'123);  // 2026-12-13T17:45:12.123Z
  const std::vector<EncryptionAuditEntry> entries = {
      entry(3, "rotationBegin", "success", std::string("Began, with a comma"), Json{{"k", "v"}}, at),
      entry(2, "unknownType", "weird", std::nullopt, Json::object(), at + std::chrono::microseconds(456)),
      entry(1, "unlock", "failure", std::string("bad"), std::nullopt, fromEpochMillis(0)),
  };
  // The second entry is 456 microseconds later and prints six fractional digits, where whole
  // milliseconds print three. Empty metadata is written as {}, but absent metadata leaves the cell
  // empty, as absent detail does.
  EXPECT_EQ(auditCsv(entries),
            "id,timestamp,event_type,outcome,detail,metadata_json\n"
            "3,2026-12-13T17:45:12.123Z,rotationBegin,success,\"Began, with a comma\",\"{\"\"k\"\":\"\"v\"\"}\"\n"
            "2,2026-12-13T17:45:12.123456Z,unknownType,weird,,{}\n"
            "1,1970-01-01T00:00:00.000Z,unlock,failure,bad,\n");
  EXPECT_EQ(auditCsv({}), "id,timestamp,event_type,outcome,detail,metadata_json\n");
  // The file name uses dashes in place of the colons, which Windows does not allow in file names,
  // and drops the fraction of a second.
  EXPECT_EQ(auditExportName(at), "encryption-audit-2026-12-13T17-45-12.csv");
  // An empty metadata object gives no text to show here, although the CSV writes it as {}.
  EXPECT_EQ(auditMetadataText(entries[1]), "");
  EXPECT_EQ(auditMetadataText(entries[0]), "{\n  \"k\": \"v\"\n}");
}

}  // namespace
}  // namespace corvane::ui
