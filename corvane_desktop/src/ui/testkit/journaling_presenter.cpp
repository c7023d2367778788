/*
 * Opens the dialogs a page asks for without blocking and records what they showed, so a test can
 * read the journal and act on the dialog while it is open. File and folder pickers open nothing:
 * they take the next scripted answer and call back at once. Messages and pages are noted and
 * passed to the forward presenter if one is set.
 */
#include "ui/testkit/journaling_presenter.h"

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "ui/testkit/screenshot.h"

namespace corvane::ui::testing {

void JournalingPresenter::ask(QDialog* dialog, std::function<void(int)> onFinished) {
  // setParent() replaces the window flags, so the old ones are passed along; with Qt::Dialog added
  // the dialog stays a window of its own instead of being embedded in the parent.
  if (window_) dialog->setParent(window_, dialog->windowFlags() | Qt::Dialog);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // An index, not a reference: a further dialog may be recorded while this one is open, and the
  // growing vector can move its records.
  const std::size_t index = journal.size();
  DialogRecord record;
  record.objectName = dialog->objectName();
  record.title = dialog->windowTitle();
  for (auto* label : dialog->findChildren<QLabel*>()) {
    if (!label->text().isEmpty()) record.labels << label->text();
  }
  for (auto* button : dialog->findChildren<QPushButton*>()) {
    record.buttons << button->text();
    record.enabled.push_back(button->isEnabled());
  }
  journal.push_back(record);
  // The result is written before onFinished runs, so the callback already finds it in the journal.
  QObject::connect(dialog, &QDialog::finished, dialog, [this, index, onFinished = std::move(onFinished)](int result) {
    journal[index].result = result;
    if (onFinished) onFinished(result);
  });
  open_.emplace_back(dialog);
  dialog->open();
  if (!shotPrefix_.isEmpty()) shoot(dialog, shotPrefix_ + QLatin1Char('/') + dialog->objectName());
}

void JournalingPresenter::pickOpenFile(const QString& title, const QString&,
                                       std::function<void(const QString&)> onPicked) {
  pickerTitles << title;
  // An empty script counts as a cancel. The answer is removed before the callback, so a picker
  // opened from inside onPicked gets the next one.
  const QString answer = pickerAnswers.empty() ? QString() : pickerAnswers.front();
  if (!pickerAnswers.empty()) pickerAnswers.pop_front();
  if (!answer.isEmpty() && onPicked) onPicked(answer);
}

void JournalingPresenter::pickSaveFile(const QString& title, const QString& suggestedName, const QString& filter,
                                       std::function<void(const QString&)> onPicked) {
  pickerSuggestions << suggestedName;
  pickOpenFile(title, filter, std::move(onPicked));
}

void JournalingPresenter::pickFolder(const QString& title, const QString& startFolder,
                                     std::function<void(const QString&)> onPicked) {
  pickerStartFolders << startFolder;
  pickOpenFile(title, QString(), std::move(onPicked));
}

void JournalingPresenter::showMessage(const QString& text, MessageKind kind, std::chrono::milliseconds duration) {
  messages.push_back({text, kind, duration});
  if (forward_) forward_->showMessage(text, kind, duration);
}

void JournalingPresenter::push(QWidget* page, const QString& title, std::function<void()> onClosed) {
  pushedTitles << title;
  if (forward_) forward_->push(page, title, std::move(onClosed));
}

void JournalingPresenter::closePage(QWidget* page) {
  if (forward_) forward_->closePage(page);
}

QDialog* JournalingPresenter::current() const {
  for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
    // A closed dialog is deleted, which turns its QPointer null, or is merely hidden; both are
    // skipped, and the newest visible one wins.
    if (*it && (*it)->isVisible()) return *it;
  }
  return nullptr;
}

bool JournalingPresenter::press(const QString& text) {
  QDialog* dialog = current();
  if (!dialog) return false;
  for (auto* button : dialog->findChildren<QPushButton*>()) {
    if (button->text() == text && button->isEnabled()) {
      QTest::mouseClick(button, Qt::LeftButton);
      // Returns right after the click, since its handlers may close the dialog or change its
      // buttons.
      return true;
    }
  }
  return false;
}

bool JournalingPresenter::pressEscape() {
  QDialog* dialog = current();
  if (!dialog) return false;
  QTest::keyClick(dialog, Qt::Key_Escape);
  return true;
}

}  // namespace corvane::ui::testing
