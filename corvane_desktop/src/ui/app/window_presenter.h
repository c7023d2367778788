#pragma once
// WindowPresenter: the window's Presenter. Dialogs open window-modal over
// the window with QDialog::open() and are deleted when closed; pickers are
// Qt's own (non-native) file dialogs opened the same way; messages go to
// the page host's message bar, pushed pages over its home. GUI thread.
#include <QtCore/QPointer>

#include "ui/platform/presenter.h"

namespace corvane::ui {

class PageHost;

class WindowPresenter : public Presenter {
 public:
  WindowPresenter(QWidget* window, PageHost& host) : window_(window), host_(host) {}
  void ask(QDialog* dialog, std::function<void(int)> onFinished) override;
  void pickOpenFile(const QString& title, const QString& filter,
                    std::function<void(const QString&)> onPicked) override;
  void pickSaveFile(const QString& title, const QString& suggestedName, const QString& filter,
                    std::function<void(const QString&)> onPicked) override;
  void pickFolder(const QString& title, const QString& startFolder,
                  std::function<void(const QString&)> onPicked) override;
  void showMessage(const QString& text, MessageKind kind, std::chrono::milliseconds duration) override;
  void push(QWidget* page, const QString& title, std::function<void()> onClosed) override;
  void closePage(QWidget* page) override;

 private:
  QPointer<QWidget> window_;
  PageHost& host_;
};

}  // namespace corvane::ui
