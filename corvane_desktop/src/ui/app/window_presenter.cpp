/*
 * Puts dialogs, file pickers, messages and pages on the window, with each dialog's answer coming
 * back through a callback instead of a blocking call. The three pickers differ only in how they
 * set up their QFileDialog; openPicker then shows it and reads the result. A dialog built by the
 * caller goes through ask(), which reports the bare result code. Messages and pages are passed
 * straight to the page host.
 */
#include "ui/app/window_presenter.h"

#include <QtCore/QDir>
#include <QtWidgets/QDialog>
#include <QtWidgets/QFileDialog>

#include "ui/app/page_host.h"
#include "ui/widgets/message_bar.h"

namespace corvane::ui {

namespace {

// Takes a dialog the caller has fully set up; from here it belongs to Qt, and callers must not
// delete it or keep the pointer. Deletion on close is deferred, so selectedFiles() can still be
// read in the handler.
void openPicker(QWidget* window, QFileDialog* dialog, std::function<void(const QString&)> onPicked) {
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, onPicked = std::move(onPicked)](int result) {
    const QStringList files = dialog->selectedFiles();
    // Cancelling is silent: the caller hears only of an accepted, non-empty choice, and gets just
    // the first path.
    if (result == QDialog::Accepted && !files.isEmpty() && onPicked) onPicked(files.front());
  });
  dialog->open();
}

}  // namespace

void WindowPresenter::ask(QDialog* dialog, std::function<void(int)> onFinished) {
  if (window_) {
    // setParent() replaces the window flags, so Qt::Dialog must be passed again or the dialog
    // would be embedded in the window as a plain child. It also hides the widget, so it has to
    // come before open().
    dialog->setParent(window_, dialog->windowFlags() | Qt::Dialog);
    dialog->setWindowModality(Qt::WindowModal);
  }
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QDialog::finished, dialog, [onFinished = std::move(onFinished)](int result) {
    // Unlike a picker, a rejected dialog is reported too, so the caller must look at the code.
    if (onFinished) onFinished(result);
  });
  dialog->open();
}

void WindowPresenter::pickOpenFile(const QString& title, const QString& filter,
                                   std::function<void(const QString&)> onPicked) {
  auto* dialog = new QFileDialog(window_, title, QString(), filter);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  openPicker(window_, dialog, std::move(onPicked));
}

void WindowPresenter::pickSaveFile(const QString& title, const QString& suggestedName, const QString& filter,
                                   std::function<void(const QString&)> onPicked) {
  auto* dialog = new QFileDialog(window_, title, suggestedName, filter);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  // The page asks before replacing a file, through ask(), so tests see it too.
  dialog->setOption(QFileDialog::DontConfirmOverwrite, true);
  // The constructor takes the name as a starting location; this puts it in the name field.
  dialog->selectFile(suggestedName);
  openPicker(window_, dialog, std::move(onPicked));
}

void WindowPresenter::pickFolder(const QString& title, const QString& startFolder,
                                 std::function<void(const QString&)> onPicked) {
  // An empty start folder falls back to the user's home.
  auto* dialog = new QFileDialog(window_, title, startFolder.isEmpty() ? QDir::homePath() : startFolder);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  openPicker(window_, dialog, std::move(onPicked));
}

void WindowPresenter::showMessage(const QString& text, MessageKind kind, std::chrono::milliseconds duration) {
  host_.messageBar().showMessage(text, kind, duration);
}

void WindowPresenter::push(QWidget* page, const QString& title, std::function<void()> onClosed) {
  host_.push(page, title, std::move(onClosed));
}

void WindowPresenter::closePage(QWidget* page) { host_.closePage(page); }

}  // namespace corvane::ui
