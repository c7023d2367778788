#pragma once
// UpdateProgressDialog: runs the update pipeline for one release and shows
// its events. Modal; neither a click outside nor Escape closes it, and its
// one button, "Close", exists only after a failure or after the download-only
// flow (an install the updater cannot swap: the file is saved for the user,
// the dialog says where, and the application stays open).
//
// The pipeline's stages run on the bridge's executor (never the GUI
// thread); each event is posted to the GUI thread and shown only while the
// dialog exists. Between staging and applying the dialog asks the state
// again whether a backup runs (the window's or the background runner's): a
// backup found then ends the run with its message, before any script is
// written. A thrown failure becomes the `error` phase. The bar and detail
// of one counting phase redraw at most every 100 ms (the newest event wins). Closing the dialog
// (or the window going away) stops a pipeline that still runs. After `done`
// of an update that is being installed the dialog waits 2 s (a bridge timer) and runs the quit sequence, which
// locks the key, removes the tray icon and ends the process normally.
// GUI thread.
#include <QtWidgets/QDialog>

#include <atomic>
#include <functional>
#include <memory>

#include "services/update/updater_service.h"
#include "ui/widgets/page_context.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace corvane::ui {

class Spinner;
class TintedBox;

class UpdateProgressDialog : public QDialog {
  Q_OBJECT
 public:
  UpdateProgressDialog(PageContext& context, UpdateInfo info, UpdaterService::Options options,
                       QWidget* parent = nullptr);
  ~UpdateProgressDialog() override;

  // Starts the pipeline (once).
  void start();
  const UpdateProgress& progress() const { return progress_; }
  // Shows one event of the run (the relay from the pipeline calls it on the
  // GUI thread); after `error` or `done` nothing more is shown.
  void present(const UpdateProgress& event);
  QProgressBar* bar() const { return bar_; }

 protected:
  void reject() override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void render();
  void renderNow();
  static bool isCounting(UpdatePhase phase);
  // The run has ended without ending the application: Close, Escape and
  // the window's close button dismiss the dialog.
  bool dismissable() const;
  void applyStaged(std::shared_ptr<UpdaterService::Staged> staged);

  PageContext& context_;
  UpdateInfo info_;
  UpdaterService::Options options_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  UpdaterService::Listener listener_;
  UpdateProgress progress_{UpdatePhase::preparing, 0, 0, "Starting…", {}};
  bool started_ = false;
  runtime::TimerHandle exitTimer_;
  runtime::TimerHandle hold_;
  UpdatePhase shownPhase_ = UpdatePhase::preparing;
  bool holding_ = false;
  bool dirty_ = false;
  QLabel* icon_;
  Spinner* spinner_;
  QLabel* title_;
  QLabel* phase_;
  QLabel* detail_;
  QProgressBar* bar_;
  TintedBox* hint_;
  QLabel* doneText_;
  QPushButton* close_;
};

// Opens the dialog for `info` through the presenter and starts its run;
// `onClosed` runs once it has closed. `options` carries the seams of the
// pipeline (verifier, launcher); its cancel flag and backup check are the
// dialog's own.
void showUpdateProgressDialog(PageContext& context, const UpdateInfo& info, UpdaterService::Options options = {},
                              std::function<void()> onClosed = {});

}  // namespace corvane::ui
