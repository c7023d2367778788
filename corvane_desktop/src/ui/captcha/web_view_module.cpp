#include "ui/captcha/web_view_module.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QLibrary>
#include <QtCore/QLibraryInfo>

#include <map>
#include <memory>

namespace corvane::ui {

namespace {

using MakeHost = WebViewHost* (*)();

// Loads the module once per path; a failed load is tried again next time
// (the user may have installed what was missing meanwhile). The libraries
// are never unloaded: Qt WebEngine cannot be.
MakeHost loadEntry(const QString& path) {
  static std::map<QString, MakeHost> loaded;
  if (auto it = loaded.find(path); it != loaded.end()) return it->second;
  if (!QFileInfo::exists(path)) {
    throw WebViewStartError("the web view module is not installed: " + path.toStdString(), true);
  }
  auto* library = new QLibrary(path);  // kept loaded for the process's life
  if (!library->load()) {
    const std::string why = library->errorString().toStdString();
    delete library;
    throw WebViewStartError("the web view module could not be loaded: " + why, false);
  }
  auto entry = reinterpret_cast<MakeHost>(library->resolve(kWebViewModuleEntry));
  if (!entry) {
    throw WebViewStartError("the web view module has no entry point: " + path.toStdString(), false);
  }
  loaded.emplace(path, entry);
  return entry;
}

}  // namespace

QString defaultWebViewModulePath() {
  return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(kWebViewModuleName);
}

bool webEngineRuntimePresent(QString* missing) {
  QString process = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
  if (process.isEmpty()) {
    process = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + QStringLiteral("/QtWebEngineProcess");
  }
  if (!QFileInfo(process).isExecutable()) {
    if (missing) *missing = process;
    return false;
  }
  const QString resources = qEnvironmentVariableIsSet("QTWEBENGINE_RESOURCES_PATH")
                                ? qEnvironmentVariable("QTWEBENGINE_RESOURCES_PATH")
                                : QLibraryInfo::path(QLibraryInfo::DataPath) + QStringLiteral("/resources");
  if (!QFileInfo::exists(resources + QStringLiteral("/qtwebengine_resources.pak"))) {
    if (missing) *missing = resources + QStringLiteral("/qtwebengine_resources.pak");
    return false;
  }
  return true;
}

WebViewFactory webViewFromModule(QString modulePath) {
  return [modulePath]() -> std::unique_ptr<WebViewHost> {
    // A machine without the engine's helper process or resources gets the
    // missing-runtime error instead of an engine that aborts the process.
    QString missing;
    if (!webEngineRuntimePresent(&missing)) {
      throw WebViewStartError("Qt WebEngine is not installed: " + missing.toStdString(), true);
    }
    return std::unique_ptr<WebViewHost>(loadEntry(modulePath)());
  };
}

}  // namespace corvane::ui
