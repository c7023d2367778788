#pragma once
// The About page's pure parts: the paths it shows (from the environment it
// is handed), the text of the apply-log dialog, its link rows and the
// answers of "Check for Updates". Any thread.
#include <QtCore/QString>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/connectivity_result.h"
#include "services/update/update_info.h"
#include "ui/platform/host_system.h"

namespace corvane::ui {

// Reads an environment variable; none when unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
EnvReader processEnv();

// APPDATA/Corvane/updates when APPDATA is set and not empty, else
// HOME/.local/share/Corvane/updates (HOME empty when unset).
QString aboutUpdateStageDir(const EnvReader& env);
// ProgramData (else PROGRAMDATA, else the system's machine folder:
// "C:\ProgramData" on Windows, "/var/lib" elsewhere) followed by
// Corvane/updates/apply-update.log.
QString aboutApplyLogPath(const EnvReader& env, HostSystem system = thisHostSystem());

// The dialog's text for the log at `path`: its contents, the unreadable
// text with the error, or why there is none: on Windows that no update ran
// yet, elsewhere that updates are only downloaded there, so none is ever
// written. Reads the file (blocking).
QString applyLogText(const QString& path, HostSystem system = thisHostSystem());

struct AboutLink {
  QString objectName;
  QString icon;
  QString title;
  QString target;  // the address handed to the system
};
const std::vector<AboutLink>& aboutResourceLinks();
const std::vector<AboutLink>& aboutLegalLinks();
// The address without its "https://" or "mailto:".
QString linkDisplayText(const QString& target);

QString checkForUpdatesAnswer(const std::optional<UpdateInfo>& info);

// The Cloud Storage card's "Endpoint": the built-in cloud storage's address
// in use on this machine, or "None on this machine" when it has none.
QString cloudEndpointText(const std::string& endpoint);
// What follows "Connectivity FAILED · ": the result's error and, when it
// carries one, its cause ("PUT failed: The built-in cloud storage has no
// address on this machine. …"); the test's own error when it gave no
// result; "unknown error" when neither says anything.
QString connectivityFailureText(std::exception_ptr error, const std::optional<ConnectivityResult>& result);
QString legalNotice(int year);

}  // namespace corvane::ui
