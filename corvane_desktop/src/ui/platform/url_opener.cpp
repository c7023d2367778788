#include "ui/platform/url_opener.h"

#include <QtCore/QDebug>

#include <thread>

#include "api/browser_opener.h"

namespace corvane::ui {

void XdgUrlOpener::open(const std::string& url) {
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
