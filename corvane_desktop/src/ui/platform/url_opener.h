#pragma once
// UrlOpener: hands a web or e-mail address to the system's handler. The
// real one runs xdg-open with the address as one argument (no shell), and
// raises StateError at once when xdg-open is not installed, so the caller
// can say in the window that nothing opened. GUI thread; never blocks.
#include <string>

namespace corvane::ui {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void open(const std::string& url) = 0;
};

class XdgUrlOpener : public UrlOpener {
 public:
  void open(const std::string& url) override;
};

}  // namespace corvane::ui
