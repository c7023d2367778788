#pragma once
// Presenter: how the window shows dialogs, pickers, messages and pushed
// pages. Date, time and date-range pickers are dialogs of their own
// (widgets/date_pickers.h) opened with ask(), so tests answer them too. Nothing here blocks: ask() opens the dialog window-modal and hears
// its result later; a page never calls exec() or a static dialog function.
// The window's presenter is WindowPresenter; tests use the test kit's
// journaling one, which records and screenshots each dialog and presses its
// buttons by text. GUI thread.
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <functional>

class QDialog;
class QWidget;

namespace corvane::ui {

// The colour of a message bar: success green, failure red, warning amber,
// neutral the default.
enum class MessageKind { neutral, success, warning, error };

// The property of a pushed page that holds its app bar's actions.
inline constexpr const char* kAppBarActions = "appBarActions";

class Presenter {
 public:
  virtual ~Presenter() = default;
  // Takes the dialog, opens it window-modal and deletes it when it closes;
  // `onFinished` hears QDialog's result code (or the button's own code).
  virtual void ask(QDialog* dialog, std::function<void(int)> onFinished) = 0;
  // Non-native pickers; `onPicked` hears the chosen path, or nothing on cancel.
  // The save picker does not ask before replacing a file: its caller does.
  virtual void pickOpenFile(const QString& title, const QString& filter,
                            std::function<void(const QString&)> onPicked) = 0;
  virtual void pickSaveFile(const QString& title, const QString& suggestedName, const QString& filter,
                            std::function<void(const QString&)> onPicked) = 0;
  // A folder: `onPicked` hears the chosen folder, or nothing on cancel. An
  // empty `startFolder` starts in the user's home.
  virtual void pickFolder(const QString& title, const QString& startFolder,
                          std::function<void(const QString&)> onPicked) = 0;
  // One message bar at the bottom of the window; a new message replaces the shown one.
  virtual void showMessage(const QString& text, MessageKind kind,
                           std::chrono::milliseconds duration = std::chrono::seconds(4)) = 0;
  // Shows `page` over the home with an app bar and a back button; `onClosed`
  // runs once it is closed (back button or a newer home). The bar's title
  // is `title` until the page sets a window title of its own, then that
  // title, kept current; a widget in the page's property kAppBarActions
  // (a QWidget*) sits at the bar's right end.
  virtual void push(QWidget* page, const QString& title, std::function<void()> onClosed = {}) = 0;
  // Closes the pushed page that holds `page` (its `onClosed` runs); nothing
  // when it is not pushed. A page may close itself: it is deleted later.
  virtual void closePage(QWidget* page) { (void)page; }
};

}  // namespace corvane::ui
