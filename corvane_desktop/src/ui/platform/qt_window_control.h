#pragma once
// QtWindowControl: WindowControl over a top-level QWidget, watching its
// close events. GUI thread; not a child of the widget (its owner deletes it),
// and safe to use after the widget is gone (it then does nothing).
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "ui/platform/window_control.h"

namespace corvane::ui {

class QtWindowControl : public QObject, public WindowControl {
  Q_OBJECT
 public:
  explicit QtWindowControl(QWidget* window);
  void setPreventClose(bool prevent) override { prevent_ = prevent; }
  bool preventClose() const override { return prevent_; }
  void show() override;
  void focus() override;
  void hide() override;
  void minimize() override;
  void close() override;
  bool isVisible() const override;
  bool isMinimized() const override;
  void setOnWindowClose(std::function<void()> onWindowClose) override { onClose_ = std::move(onWindowClose); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> window_;
  bool prevent_ = false;
  std::function<void()> onClose_;
};

}  // namespace corvane::ui
