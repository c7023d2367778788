#pragma once
// WindowControl: the one top-level window as the shell sees it. With the
// prevent-close flag set a close request (the title bar's button, Alt+F4, a
// session asking) does not close the window: it arrives as onWindowClose
// and the shell decides. GUI thread.
#include <functional>

namespace corvane::ui {

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void setPreventClose(bool prevent) = 0;
  virtual bool preventClose() const = 0;
  // Shows the window, restoring it when minimised or hidden.
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  // Closes the window for good (the process ends after it).
  virtual void close() = 0;
  virtual bool isVisible() const = 0;
  virtual bool isMinimized() const = 0;
  // The one close listener (empty: none).
  virtual void setOnWindowClose(std::function<void()> onWindowClose) = 0;
};

}  // namespace corvane::ui
