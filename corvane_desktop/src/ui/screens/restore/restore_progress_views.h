#pragma once
// The Restore page's views of a running and of an ended file restore.
//  - RestoringView (step 3): before the first progress a spinner,
//    "Preparing restore..." and a red outlined "Cancel"; with a progress
//    record a small spinner, "Restoring files...", the percentage and its
//    bar, the current file on one line, and four figures: "Estimated Time
//    Left", "Restored" ("<size> (<n> files)"), "Elapsed Time" and "Transfer
//    Rate", with a red outlined "Cancel restore". Either button asks for
//    cancelRequested(); the page confirms it.
//  - CompletionView (step 4): a green check or a red mark, "Restore
//    Complete!" or "Restore Finished with Errors", "<n> files restored
//    (<size>)", "Saved to: <path>" when there is one, a red box with
//    "<count> errors:" and the first five errors, and "Done". A restore of a
//    point of a backup that failed says what the point lacks in an amber
//    box, with an amber warning mark in place of the check.
// Both update their widgets in place. GUI thread.
#include <QtWidgets/QFrame>

#include "services/restore/real_restore_runner.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace corvane::ui {

class AppStateBridge;
class ElidedLabel;
class TintedBox;

// The panel's size text: below 1,024 "<n> B"; below 1,048,576 KB with one
// decimal; above 1,073,741,823 GB with two; otherwise MB with one.
QString restoreSizeText(std::int64_t bytes);

class RestoringView : public QFrame {
  Q_OBJECT
 public:
  explicit RestoringView(AppStateBridge& bridge, QWidget* parent = nullptr);
  // Back to "Preparing restore...".
  void reset();
  void setProgress(const RestoreProgress& progress);

 signals:
  void cancelRequested();

 private:
  QStackedWidget* stack_;
  QLabel* percent_;
  QProgressBar* bar_;
  ElidedLabel* file_;
  QLabel* eta_;
  QLabel* restored_;
  QLabel* elapsed_;
  QLabel* rate_;
};

class CompletionView : public QFrame {
  Q_OBJECT
 public:
  explicit CompletionView(QWidget* parent = nullptr);
  // `lacks`: what the restored point lacks (restorePointLacksSentence);
  // empty for a point of a backup that stored everything.
  void setResult(const FileRestoreResult& result, const QString& lacks = {});

 signals:
  void doneRequested();

 private:
  QLabel* mark_;
  QLabel* title_;
  QLabel* summary_;
  QLabel* savedTo_;
  TintedBox* lacks_;
  TintedBox* errors_;
  QLabel* errorText_;
};

}  // namespace corvane::ui
