/*
 * Turns a restore point's manifest and the runner's progress into the facts and texts the System
 * State page shows. The manifest is read once into a facts struct, and the role check, header and
 * version line work from that struct rather than from the JSON. The warning and confirmation texts
 * depend on a single Active Directory flag, while the progress view is worked out afresh from
 * whatever report is the latest.
 */
#include "ui/screens/server_restore/system_state_restore_rules.h"

#include <algorithm>

#include "ui/screens/server_restore/server_restore_frame.h"

namespace corvane::ui {

// A missing or wrongly typed "roles_captured" leaves the default empty object in place, so
// roleCaptured can search it without checking the type again.
SystemStateFacts readSystemStateFacts(const ManifestInfo& point) {
  SystemStateFacts f;
  const Json& m = point.manifest;
  f.computerName = manifestText(m, "computer_name");
  if (m.is_object()) {
    if (auto it = m.find("roles_captured"); it != m.end() && it->is_object()) f.rolesCaptured = *it;
    if (auto it = m.find("system_state_meta"); it != m.end()) f.versionId = manifestText(*it, "version_id");
  }
  f.fileCount = point.fileCount();
  return f;
}

// The type is tested before get<bool>(), which throws on a value that is not a boolean.
bool roleCaptured(const SystemStateFacts& facts, const char* key) {
  const auto it = facts.rolesCaptured.find(key);
  return it != facts.rolesCaptured.end() && it->is_boolean() && it->get<bool>();
}

bool containsAd(const SystemStateFacts& facts) { return roleCaptured(facts, "active_directory"); }

QString systemStateHeaderLine(const ManifestInfo& point, const SystemStateFacts& facts) {
  // The five values go in through one arg() call, which fills them in a single pass; a "%1" inside
  // a destination name therefore stays as text.
  return QStringLiteral("Backup taken %1 · source: %2 · destination: %3 · %4 file%5")
      .arg(restorePointDate(point.completedAt),
           facts.computerName.isEmpty() ? QStringLiteral("(unknown)") : facts.computerName,
           QString::fromStdString(point.destination), QString::number(facts.fileCount), pluralS(facts.fileCount));
}

QString systemStateVersionLine(const SystemStateFacts& facts) {
  return facts.versionId.isEmpty() ? QString() : QStringLiteral("wbadmin version: ") + facts.versionId;
}

// `ad` is expected to be containsAd() of the same facts for the title, the text and the
// confirmation, so that the three agree on whether DSRM is needed.
QString systemStateWarningTitle(bool ad) {
  return ad ? QStringLiteral("This restore requires a reboot AND Directory Services Restore Mode (DSRM)")
            : QStringLiteral("This restore requires a reboot");
}

QString systemStateWarningText(bool ad) {
  return ad ? QStringLiteral(
                  "This manifest contains Active Directory state. Authoritative AD restores must be performed in "
                  "Directory Services Restore Mode (DSRM): reboot the server, press F8 at boot, and choose "
                  "\"Directory Services Restore Mode\" before running this restore. Running it from normal mode "
                  "will leave AD partially restored. Read the Corvane \"Restoring System State on a Domain "
                  "Controller\" KB before proceeding.")
            : QStringLiteral(
                  "wbadmin will overlay the boot files, registry, and system files from this backup onto the "
                  "running system. The agent will offer to reboot when the restore completes — applications will "
                  "not see the restored state until after the reboot.");
}

QString systemStateConfirmText(bool ad) {
  return ad ? QStringLiteral(
                  "I understand the system will reboot and that AD restores require booting to DSRM (F8 at boot).")
            : QStringLiteral("I understand the system will reboot when this restore completes.");
}

// With 3 of 8 chunks done the fraction is 0.375, the bar is determinate and the counts read "3 of
// 8 chunks (37.5%)". With 0 of 8 the bar stays indeterminate although the counts are filled in.
SystemStateRestoringView systemStateRestoringView(const std::optional<SystemStateRestoreProgress>& progress) {
  SystemStateRestoringView v;
  if (!progress) {
    v.line = QStringLiteral("Starting restore…");
    return v;
  }
  // A total below 1 would make the division meaningless, so it counts as no progress; the clamp
  // then keeps a done count above the total at 1.0.
  const double raw = progress->chunkTotal < 1 ? 0.0
                                              : static_cast<double>(progress->chunksDone) /
                                                    static_cast<double>(progress->chunkTotal);
  v.fraction = std::clamp(raw, 0.0, 1.0);
  v.wbadminPhase = progress->phase == "wbadmin";
  v.indeterminate = v.wbadminPhase || v.fraction <= 0.0;
  // Returns before the chunk texts, leaving `counts` empty, because chunk numbers say nothing
  // about how far wbadmin has got.
  if (v.wbadminPhase) {
    v.line = QStringLiteral("Running wbadmin systemstaterecovery…");
    return v;
  }
  // Joined with + and not arg(), so a percent sign in the path is left alone.
  v.line = QStringLiteral("Reassembling ") + QString::fromStdString(progress->relativePath);
  v.counts = QStringLiteral("%1 of %2 chunks (%3%)")
                 .arg(progress->chunksDone)
                 .arg(progress->chunkTotal)
                 .arg(QString::number(v.fraction * 100.0, 'f', 1));
  return v;
}

QString systemStateSuccessLine(std::int64_t files) {
  return QStringLiteral("wbadmin successfully overlaid the System State. %1 file%2 restored.")
      .arg(files)
      .arg(pluralS(files));
}

}  // namespace corvane::ui
