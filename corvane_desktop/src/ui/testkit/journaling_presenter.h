#pragma once
// JournalingPresenter: the presenter of window tests. Each dialog asked for
// is opened for real (window-modal over `window`), written to the journal
// (object name, title, every label's text, every button's text and enabled
// state) and, with a shot prefix set, screenshotted as
// "<prefix>/<object name>". A test presses a button of the top dialog by its
// text or sends it Escape; pickers answer from a script (an empty answer is
// a cancel). Messages and pushed pages are recorded and then handed to the
// forward presenter (the window's own), so message bars show too.
// GUI thread.
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtWidgets/QDialog>

#include <chrono>
#include <deque>
#include <vector>

#include "ui/platform/presenter.h"

namespace corvane::ui::testing {

struct DialogRecord {
  QString objectName;
  QString title;
  QStringList labels;
  QStringList buttons;
  std::vector<bool> enabled;
  int result = -2;  // -2: still open
};

struct MessageRecord {
  QString text;
  MessageKind kind;
  std::chrono::milliseconds duration;
};

class JournalingPresenter : public Presenter {
 public:
  explicit JournalingPresenter(QWidget* window = nullptr) : window_(window) {}
  void setWindow(QWidget* window) { window_ = window; }
  void setForward(Presenter* forward) { forward_ = forward; }
  void setShotPrefix(const QString& prefix) { shotPrefix_ = prefix; }

  void ask(QDialog* dialog, std::function<void(int)> onFinished) override;
  void pickOpenFile(const QString& title, const QString& filter,
                    std::function<void(const QString&)> onPicked) override;
  void pickSaveFile(const QString& title, const QString& suggestedName, const QString& filter,
                    std::function<void(const QString&)> onPicked) override;
  // Answers from pickerAnswers like the file pickers; the start folder is
  // recorded in pickerStartFolders.
  void pickFolder(const QString& title, const QString& startFolder,
                  std::function<void(const QString&)> onPicked) override;
  void showMessage(const QString& text, MessageKind kind, std::chrono::milliseconds duration) override;
  void push(QWidget* page, const QString& title, std::function<void()> onClosed) override;
  void closePage(QWidget* page) override;

  // The dialog on top, or null.
  QDialog* current() const;
  // Clicks the button with this text on the top dialog; false when none.
  bool press(const QString& text);
  // Sends Escape to the top dialog.
  bool pressEscape();

  std::vector<DialogRecord> journal;
  std::vector<MessageRecord> messages;
  std::deque<QString> pickerAnswers;
  QStringList pickerTitles;
  QStringList pickerStartFolders;
  // The names the save pickers proposed.
  QStringList pickerSuggestions;
  QStringList pushedTitles;

 private:
  QPointer<QWidget> window_;
  Presenter* forward_ = nullptr;
  QString shotPrefix_;
  std::vector<QPointer<QDialog>> open_;
};

}  // namespace corvane::ui::testing
