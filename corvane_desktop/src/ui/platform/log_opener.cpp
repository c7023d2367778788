#include "ui/platform/log_opener.h"

#include <QtCore/QString>
#include <QtCore/QUrl>

namespace corvane::ui {

DiagnosticLogOpener::Launcher urlLogLauncher(UrlOpener& urls) {
  return [&urls](const std::string& path) {
    // Percent-encoded, so spaces, "#" or "%" in a folder name reach the handler as one path.
    urls.open(QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded).toStdString());
    return true;
  };
}

bool openRunLog(UrlOpener& urls, const std::string& path) {
  return DiagnosticLogOpener::openInSystemEditor(path, urlLogLauncher(urls));
}

}  // namespace corvane::ui
