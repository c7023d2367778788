/*
 * Turns a release or one progress event into the wording and bar state that the update banner and
 * dialog show, keeping nothing between calls. The banner side reads UpdateInfo: a mandatory
 * release gets a fixed warning, while an optional one gets the current version followed by the
 * size hint. The dialog side reads the phase, and the download-only flag changes its wording only
 * once the run is done. The bar rule turns byte or file counts into a fraction, or into a busy bar
 * when no total is known.
 */
#include "ui/screens/dashboard/update_texts.h"

#include <QtCore/QUrl>

#include "services/update/updater_service.h"

#include <cmath>

namespace corvane::ui {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

QString updateBannerTitle(const UpdateInfo& info) {
  // The banner's own "v" comes first even when the manifest's text has one.
  return QStringLiteral("Corvane v%1 is %2").arg(q(info.latestVersion), info.mandatory ? "required" : "available");
}

QString updateSizeHint(const UpdateInfo& info) {
  // A missing size and a size of 0 both take the general sentence below, so the banner never
  // offers a download of 0 bytes.
  if (info.downloadSizeBytes && *info.downloadSizeBytes > 0) {
    // The divisor is 1024 * 1024, so 1572864 bytes read "1.5 MB".
    return QStringLiteral("Download size: %1 MB.")
        .arg(static_cast<double>(*info.downloadSizeBytes) / 1048576.0, 0, 'f', 1);
  }
  return QStringLiteral("Download and install to upgrade.");
}

QString updateBannerDetail(const UpdateInfo& info) {
  if (info.mandatory) {
    return QStringLiteral(
               "Your version (v%1) is below the minimum supported release. Please upgrade to keep receiving backups.")
        .arg(q(info.currentVersion));
  }
  // The version is filled in before the size hint is appended, so a percent sign in the hint is
  // not taken for a placeholder.
  return QStringLiteral("You're on v%1. ").arg(q(info.currentVersion)) + updateSizeHint(info);
}

QString downloadedBannerTitle(const UpdateInfo& info) {
  return QStringLiteral("Corvane v%1 is downloaded").arg(q(info.latestVersion));
}

QString downloadedBannerDetail(const UpdateInfo& info, const std::string& path) {
  return QStringLiteral("Saved to %1. ").arg(q(path)) + q(UpdaterService::installHint(info, path));
}

bool isOpenableChangelog(const QString& url) {
  const QUrl parsed(url, QUrl::StrictMode);
  return parsed.isValid() && parsed.scheme() == QStringLiteral("https") && !parsed.host().isEmpty();
}

bool isDownloadOnlyUpdate(const UpdateInfo& info) {
  return info.installType == InstallType::linuxTarGz || info.installType == InstallType::macosZip;
}

QString updateDialogTitle(UpdatePhase phase, bool downloadOnly) {
  if (phase == UpdatePhase::error) return QStringLiteral("Update failed");
  if (phase == UpdatePhase::done) return downloadOnly ? QStringLiteral("Update downloaded") : QStringLiteral("Update ready");
  return QStringLiteral("Updating Corvane");
}

QString updatePhaseLine(UpdatePhase phase, bool downloadOnly) {
  switch (phase) {
    case UpdatePhase::preparing:
      return QStringLiteral("Preparing update…");
    case UpdatePhase::downloading:
      return QStringLiteral("Downloading update…");
    case UpdatePhase::extracting:
      return QStringLiteral("Extracting files…");
    case UpdatePhase::applying:
      return QStringLiteral("Applying update…");
    case UpdatePhase::done:
      return downloadOnly ? QStringLiteral("Update downloaded") : QStringLiteral("Update ready");
    case UpdatePhase::error:
      return QStringLiteral("Update failed");
  }
  // The switch has no default, so a compiler with that warning on reports a phase added to the
  // enum but not handled here.
  return {};
}

QString updateDetailLine(const UpdateProgress& p) {
  // A failure reads only the error field; a message left in the same event is not shown.
  if (p.phase == UpdatePhase::error) return p.error ? q(*p.error) : QStringLiteral("Unknown error");
  return p.message ? q(*p.message) : QString();
}

UpdateBarRule updateBarRule(const UpdateProgress& p) {
  switch (p.phase) {
    case UpdatePhase::downloading:
    case UpdatePhase::extracting: {
      if (p.total <= 0) return {true, std::nullopt};
      // Both counts become double before the division, because 50 / 200 in integers would be 0
      // instead of 0.25. The clamp below then turns 500 of 200 into 1 and -5 of 200 into 0.
      double f = static_cast<double>(p.processed) / static_cast<double>(p.total);
      if (std::isnan(f)) f = 0;
      return {true, std::clamp(f, 0.0, 1.0)};
    }
    case UpdatePhase::preparing:
    case UpdatePhase::applying:
      return {true, std::nullopt};
    case UpdatePhase::done:
    case UpdatePhase::error:
      return {false, std::nullopt};
  }
  return {};
}

QString updateHintText() {
  return QStringLiteral(
             "You can try again from the update banner. If this keeps failing, download manually from ") +
         QString::fromLatin1(kUpdateDownloadPage);
}

QString updateDoneText() {
  return QStringLiteral(
      "Windows is now installing the new version. Corvane will reopen automatically when the swap completes.");
}

}  // namespace corvane::ui
