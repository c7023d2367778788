#pragma once
// The texts and rules of the update banner and the update progress dialog,
// pure so tests read them without widgets: the banner's title and detail,
// the dialog's title, phase line, detail line and bar rule, and which
// changelog addresses the banner may hand to the system. Any thread.
#include <QtCore/QString>

#include <optional>

#include "services/update/update_info.h"

namespace corvane::ui {

// The maker's download page, named by the dialog's hint box.
inline constexpr const char* kUpdateDownloadPage = "https://corvane.example/download";

QString updateBannerTitle(const UpdateInfo& info);
QString updateBannerDetail(const UpdateInfo& info);
// The banner of a download-only update whose archive is saved at `path`:
// "Corvane v<version> is downloaded", and where it is and how to install it.
QString downloadedBannerTitle(const UpdateInfo& info);
QString downloadedBannerDetail(const UpdateInfo& info, const std::string& path);
// "Download size: 1.5 MB." or "Download and install to upgrade.".
QString updateSizeHint(const UpdateInfo& info);
// Only an https address is handed to the system's handler: a manifest that
// names another scheme (a file, a program's protocol) is refused.
bool isOpenableChangelog(const QString& url);

// The download-only flow (an install the updater cannot swap by itself)
// ends with the file saved for the user: "Update downloaded", where it went
// (the done event's message), a Close button, and the window stays.
bool isDownloadOnlyUpdate(const UpdateInfo& info);
QString updateDialogTitle(UpdatePhase phase, bool downloadOnly = false);
QString updatePhaseLine(UpdatePhase phase, bool downloadOnly = false);
QString updateDetailLine(const UpdateProgress& progress);

// The bar: none (no bar), busy (runs without a value) or a fraction 0..1.
struct UpdateBarRule {
  bool shown = false;
  std::optional<double> fraction;  // none while shown: runs without a value
};
UpdateBarRule updateBarRule(const UpdateProgress& progress);

QString updateHintText();
QString updateDoneText();

}  // namespace corvane::ui
