/*
 * Builds the strings and link rows the About page shows from the values it is handed. The paths
 * come from an EnvReader the caller passes in, so a test can supply a map in place of the process
 * environment. aboutApplyLogPath() yields a path in the form applyLogText() takes, and
 * applyLogText() reads that file and turns a missing or unreadable log into text for the reader.
 * The remaining functions map a result, an address or a year to its wording.
 */
#include "ui/screens/about/about_texts.h"

#include "services/update/updater_service.h"

#include <QtCore/QDir>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace corvane::ui {

namespace fs = std::filesystem;

// A variable that is set but empty comes back as an empty string, not as none, so callers that
// want a fallback must test for both. The value is copied because a later change to the
// environment may invalidate getenv's pointer.
EnvReader processEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

namespace {

// The parts must be relative: path's /= drops what came before when it is given an absolute part.
QString joined(const std::string& base, std::initializer_list<const char*> parts) {
  fs::path p(base);
  for (const char* part : parts) p /= part;
  return QString::fromStdString(p.string());
}

}  // namespace

QString aboutUpdateStageDir(const EnvReader& env) {
  // The folder the update download saves into: one rule for both.
  return QString::fromStdString(updateDownloadLocation(env).string());
}

// An empty variable counts as unset, since an empty base would give a relative path. With
// ProgramData empty and PROGRAMDATA "/m" the result is "/m/Corvane/updates/apply-update.log".
// Windows ignores case in variable names, so the second lookup can only differ on other systems.
QString aboutApplyLogPath(const EnvReader& env, HostSystem system) {
  auto base = env("ProgramData");
  // The machine folder's variable as this build's other machine files read it.
  if (!base || base->empty()) base = env("PROGRAMDATA");
  // Without it, the machine folder this build uses on the system.
  if (!base || base->empty()) base = system == HostSystem::windows ? "C:\\ProgramData" : "/var/lib";
  return joined(*base, {"Corvane", "updates", "apply-update.log"});
}

QString applyLogText(const QString& path, HostSystem system) {
  const fs::path file(path.toStdString());
  std::error_code ec;
  // The error_code overloads keep a file system error from being thrown out of the dialog's text.
  if (!fs::exists(file, ec)) {
    if (system != HostSystem::windows) {
      // Only Windows' apply script writes the log; here an update is downloaded and installed by hand.
      return QStringLiteral("No apply-update.log found at:\n") + path +
             QStringLiteral(
                 "\n\nOn this system an update is only downloaded, for you to install; nothing applies it here, "
                 "so no apply log is written.");
    }
    return QStringLiteral("No apply-update.log found at:\n") + path +
           QStringLiteral(
               "\n\nThis means no update has been attempted on this machine yet, or the apply script never reached "
               "the logging step. Trigger an update from the dashboard banner and check here again.");
  }
  std::string error;
  // Some systems let a directory be opened as a stream, which could then pass for an empty log, so
  // it is ruled out before the open.
  if (fs::is_directory(file, ec)) {
    error = "Is a directory";
  } else {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream s;
      s << in.rdbuf();
      if (!in.bad()) return QString::fromUtf8(s.str());
    }
    error = std::error_code(errno, std::generic_category()).message();
  }
  // Both values go into one arg() call, so a "%2" inside the path is not taken for a placeholder.
  return QStringLiteral("Could not read %1:\n%2").arg(path, QString::fromStdString(error));
}

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<AboutLink>& aboutResourceLinks() {
  static const std::vector<AboutLink> links = {
      {"about.link.website", "public", "Website", "https://corvane.example"},
      {"about.link.docs", "menu_book", "Documentation", "https://docs.corvane.example"},
      {"about.link.support", "email", "Support", "mailto:support@corvane.example"},
      {"about.link.changelog", "history", "Changelog", "https://docs.corvane.example/changelog"},
  };
  return links;
}

const std::vector<AboutLink>& aboutLegalLinks() {
  static const std::vector<AboutLink> links = {
      {"about.link.privacy", "policy", "Privacy Policy", "https://corvane.example/privacy"},
      {"about.link.terms", "gavel", "Terms of Service", "https://corvane.example/terms"},
  };
  return links;
}

QString linkDisplayText(const QString& target) {
  // At most one prefix is cut, and the match is case-sensitive; a target with another scheme is
  // returned whole.
  for (const QString& scheme : {QStringLiteral("https://"), QStringLiteral("mailto:")}) {
    if (target.startsWith(scheme)) return target.mid(scheme.size());
  }
  return target;
}

QString checkForUpdatesAnswer(const std::optional<UpdateInfo>& info) {
  // kRunningVersion already carries its "v", while the versions in UpdateInfo do not, so only the
  // second text adds one.
  if (!info) return QStringLiteral("You are on %1 — the latest version.").arg(QString::fromLatin1(kRunningVersion));
  return QStringLiteral("Update available: v%1 (you have v%2). Open the dashboard to install.")
      .arg(QString::fromStdString(info->latestVersion), QString::fromStdString(info->currentVersion));
}

QString legalNotice(int year) {
  return QStringLiteral("© %1 Pellwick Software Ltd. All rights reserved. Corvane is a trademark of Pellwick Software Ltd.")
      .arg(year);
}

QString cloudEndpointText(const std::string& endpoint) {
  return endpoint.empty() ? QStringLiteral("None on this machine") : QString::fromStdString(endpoint);
}

// The result's own error wins over the exception. Error "PUT failed" with detail "timeout" gives
// "PUT failed: timeout"; a detail equal to the error is not repeated.
QString connectivityFailureText(std::exception_ptr error, const std::optional<ConnectivityResult>& result) {
  if (result && result->error && !result->error->empty()) {
    QString text = QString::fromStdString(*result->error);
    if (result->errorDetail && !result->errorDetail->empty() && *result->errorDetail != *result->error)
      text += QStringLiteral(": ") + QString::fromStdString(*result->errorDetail);
    return text;
  }
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return QString::fromStdString(e.what());
    } catch (...) {
    }
  }
  return QStringLiteral("unknown error");
}

}  // namespace corvane::ui
