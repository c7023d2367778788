#include "ui/platform/url_opener.h"

#include <QtCore/QDebug>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "api/browser_opener.h"
#include "common/errors.h"

namespace corvane::ui {

namespace {

// Whether a program of this name can be started from PATH.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  const std::string dirs(path);
  std::size_t from = 0;
  while (from <= dirs.size()) {
    std::size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    const std::filesystem::path dir = to == from ? std::filesystem::path(".") : std::filesystem::path(dirs.substr(from, to - from));
    if (::access((dir / program).c_str(), X_OK) == 0) return true;
    from = to + 1;
  }
  return false;
}

}  // namespace

void XdgUrlOpener::open(const std::string& url) {
  // Without the handler nothing would happen at all: the caller says so in
  // the window instead.
  if (!onPath("xdg-open")) {
    throw StateError("no program to open it is installed (xdg-open was not found)");
  }
  // xdg-open is waited for; the wait belongs on a thread of its own.
  std::thread([url] {
    try {
      openWithXdgOpen(url);
    } catch (const std::exception& e) {
      qWarning().noquote() << "UrlOpener:" << e.what();
    }
  }).detach();
}

}  // namespace corvane::ui
