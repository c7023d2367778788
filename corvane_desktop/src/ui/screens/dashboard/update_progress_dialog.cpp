#include "ui/screens/dashboard/update_progress_dialog.h"

#include <QtCore/QPointer>
#include <QtGui/QCloseEvent>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/screens/dashboard/update_texts.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/tinted_box.h"

namespace corvane::ui {

namespace {

// Carries events from the pipeline's worker to the dialog; `dialog` is
// written and read on the GUI thread only.
struct Relay {
  QPointer<UpdateProgressDialog> dialog;
};

QLabel* plainLabel(const QString& objectName, int px, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(AppTheme::font(px));
  return label;
}

}  // namespace

UpdateProgressDialog::UpdateProgressDialog(PageContext& context, UpdateInfo info, UpdaterService::Options options,
                                           QWidget* parent)
    : QDialog(parent), context_(context), info_(std::move(info)), options_(std::move(options)) {
  setObjectName(QStringLiteral("update.progressDialog"));
  setModal(true);
  setStyleSheet(QStringLiteral("QDialog { background: white; }"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(spacing::xl, spacing::xl, spacing::xl, spacing::l);
  outer->setSpacing(spacing::l);

  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(spacing::m);
  icon_ = new QLabel(this);
  icon_->setObjectName(QStringLiteral("update.dialog.icon"));
  icon_->setFixedSize(28, 28);
  icon_->setAlignment(Qt::AlignCenter);
  spinner_ = new Spinner(context_.bridge, AppTheme::brand(), 22, this);
  spinner_->setObjectName(QStringLiteral("update.dialog.spinner"));
  spinner_->setAccessibleName(QStringLiteral("Working"));
  titleRow->addWidget(icon_);
  titleRow->addWidget(spinner_);
  title_ = plainLabel(QStringLiteral("update.dialog.title"), 18, this);
  title_->setFont(AppTheme::font(18, QFont::Bold));
  titleRow->addWidget(title_, 1);
  outer->addLayout(titleRow);

  auto* body = new QWidget(this);
  body->setMinimumWidth(400);
  body->setMaximumWidth(480);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing::s);
  phase_ = plainLabel(QStringLiteral("update.dialog.phase"), 15, body);
  phase_->setFont(AppTheme::font(15, QFont::DemiBold));
  detail_ = plainLabel(QStringLiteral("update.dialog.detail"), 13, body);
  detail_->setProperty("muted", true);
  detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  bar_ = new QProgressBar(body);
  bar_->setObjectName(QStringLiteral("update.dialog.bar"));
  bar_->setAccessibleName(QStringLiteral("Update progress"));
  bar_->setFixedHeight(6);
  bar_->setTextVisible(false);
  bar_->setRange(0, 1000);
  hint_ = new TintedBox(AppTheme::error(), QStringLiteral("info_outline"), body);
  hint_->setObjectName(QStringLiteral("update.dialog.hint"));
  QLabel* hintText = hint_->addText(updateHintText());
  hintText->setObjectName(QStringLiteral("update.dialog.hintText"));
  hintText->setTextInteractionFlags(Qt::TextSelectableByMouse);
  doneText_ = plainLabel(QStringLiteral("update.dialog.doneText"), 13, body);
  doneText_->setProperty("muted", true);
  doneText_->setText(updateDoneText());
  column->addWidget(phase_);
  column->addWidget(detail_);
  column->addSpacing(spacing::xs);
  column->addWidget(bar_);
  column->addWidget(hint_);
  column->addWidget(doneText_);
  outer->addWidget(body);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  close_ = new QPushButton(QStringLiteral("Close"), this);
  close_->setObjectName(QStringLiteral("update.dialog.close"));
  close_->setAccessibleName(QStringLiteral("Close"));
  close_->setProperty("quiet", true);
  close_->setAutoDefault(false);
  connect(close_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  buttons->addWidget(close_);
  outer->addLayout(buttons);

  // Events come from a worker; each is shown on the GUI thread while the
  // dialog exists, and a stopped run sends nothing more.
  auto relay = std::make_shared<Relay>(Relay{this});
  runtime::EventLoop* loop = &context_.bridge.loop();
  listener_ = [loop, relay](const UpdateProgress& event) {
    loop->post([relay, event] {
      if (relay->dialog) relay->dialog->present(event);
    });
  };
  options_.cancelled = cancelled_;
  options_.backupActive = {};  // asked on the GUI thread between the stages
  render();
}

UpdateProgressDialog::~UpdateProgressDialog() { cancelled_->store(true); }

void UpdateProgressDialog::start() {
  if (started_) return;
  started_ = true;
  auto staged = std::make_shared<std::optional<UpdaterService::Staged>>();
  const UpdateInfo info = info_;
  const UpdaterService::Options options = options_;
  const UpdaterService::Listener listener = listener_;
  context_.bridge.call([staged, info, options, listener] { *staged = UpdaterService::stage(info, listener, options); },
                       this, [this, staged](std::exception_ptr error) {
                         if (error) {
                           AppStateBridge::logError(error);
                           present({UpdatePhase::error, 0, 0, {}, "Update failed"});
                           return;
                         }
                         if (!*staged || cancelled_->load()) return;
                         applyStaged(std::make_shared<UpdaterService::Staged>(std::move(**staged)));
                       });
}

void UpdateProgressDialog::applyStaged(std::shared_ptr<UpdaterService::Staged> staged) {
  // Checked again here, just before anything is applied: a backup started
  // from a schedule (or by the background runner) while the file came down.
  if (context_.bridge.state().hasActiveJobs()) {
    present({UpdatePhase::error, 0, 0, {}, UpdaterService::kBackupStartedText});
    return;
  }
  const UpdaterService::Options options = options_;
  const UpdaterService::Listener listener = listener_;
  context_.bridge.call([staged, options, listener] { UpdaterService::apply(*staged, listener, options); }, this,
                       [this](std::exception_ptr error) {
                         if (!error) return;
                         AppStateBridge::logError(error);
                         present({UpdatePhase::error, 0, 0, {}, "Update failed"});
                       });
}

void UpdateProgressDialog::present(const UpdateProgress& event) {
  // The first error ends the run: nothing after it is shown.
  if (progress_.phase == UpdatePhase::error || progress_.phase == UpdatePhase::done) return;
  progress_ = event;
  if (event.phase == UpdatePhase::error) cancelled_->store(true);
  // Only an update that is being installed ends the application; a file
  // saved for the user leaves the window open.
  if (event.phase == UpdatePhase::done && !isDownloadOnlyUpdate(info_)) {
    exitTimer_ = context_.bridge.runAfter(std::chrono::seconds(2), this, [this] {
      if (context_.quit) context_.quit();
    });
  }
  // Counting events of one phase redraw at most every 100 ms: the newest one
  // waits for the hold to end. A new phase shows at once.
  if (isCounting(event.phase) && event.phase == shownPhase_ && holding_) {
    dirty_ = true;
    return;
  }
  renderNow();
}

void UpdateProgressDialog::renderNow() {
  render();
  shownPhase_ = progress_.phase;
  dirty_ = false;
  hold_.cancel();
  holding_ = isCounting(progress_.phase);
  if (!holding_) return;
  hold_ = context_.bridge.runAfter(std::chrono::milliseconds(100), this, [this] {
    holding_ = false;
    if (dirty_) renderNow();
  });
}

bool UpdateProgressDialog::isCounting(UpdatePhase phase) {
  return phase == UpdatePhase::downloading || phase == UpdatePhase::extracting;
}

void UpdateProgressDialog::render() {
  const UpdatePhase phase = progress_.phase;
  const bool downloadOnly = isDownloadOnlyUpdate(info_);
  const QString title = updateDialogTitle(phase, downloadOnly);
  setWindowTitle(title);
  setAccessibleName(title);
  title_->setText(title);
  phase_->setText(updatePhaseLine(phase, downloadOnly));
  const QString detail = updateDetailLine(progress_);
  detail_->setText(detail);
  detail_->setVisible(!detail.isEmpty());
  const UpdateBarRule bar = updateBarRule(progress_);
  bar_->setVisible(bar.shown);
  if (bar.shown) {
    if (bar.fraction) {
      bar_->setRange(0, 1000);
      bar_->setValue(static_cast<int>(*bar.fraction * 1000.0 + 0.5));
    } else {
      bar_->setRange(0, 0);
    }
  }
  hint_->setVisible(phase == UpdatePhase::error);
  doneText_->setVisible(phase == UpdatePhase::done && !downloadOnly);
  close_->setVisible(dismissable());
  if (dismissable()) close_->setFocus();

  spinner_->setVisible(phase == UpdatePhase::preparing);
  icon_->setVisible(phase != UpdatePhase::preparing);
  QString icon = QStringLiteral("settings");
  QColor colour = AppTheme::brand();
  switch (phase) {
    case UpdatePhase::downloading:
      icon = QStringLiteral("cloud_download");
      break;
    case UpdatePhase::extracting:
      icon = QStringLiteral("unarchive");
      break;
    case UpdatePhase::done:
      icon = QStringLiteral("check_circle");
      colour = AppTheme::success();
      break;
    case UpdatePhase::error:
      icon = QStringLiteral("error");
      colour = AppTheme::error();
      break;
    default:
      break;
  }
  icon_->setPixmap(iconPixmap(icon, 26, colour));
  icon_->setAccessibleName(icon);
  // The body's layout passes its new texts on to the dialog's only on a later
  // turn; laid out now, the dialog takes the height its wrapped texts need at
  // its width (the saved file's path and how to install it) instead of the
  // height of the texts it showed before.
  QLayout* column = detail_->parentWidget()->layout();
  column->invalidate();
  column->activate();
  adjustSize();
}

bool UpdateProgressDialog::dismissable() const {
  return progress_.phase == UpdatePhase::error ||
         (progress_.phase == UpdatePhase::done && isDownloadOnlyUpdate(info_));
}

void UpdateProgressDialog::reject() {
  // Only a run that has ended without ending the application may be
  // dismissed; otherwise the run owns the dialog.
  if (dismissable()) QDialog::reject();
}

void UpdateProgressDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && !dismissable()) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void UpdateProgressDialog::closeEvent(QCloseEvent* event) {
  if (dismissable()) {
    QDialog::closeEvent(event);
    return;
  }
  event->ignore();
}

void showUpdateProgressDialog(PageContext& context, const UpdateInfo& info, UpdaterService::Options options,
                              std::function<void()> onClosed) {
  auto* dialog = new UpdateProgressDialog(context, info, std::move(options));
  context.presenter.ask(dialog, [onClosed = std::move(onClosed)](int) {
    if (onClosed) onClosed();
  });
  dialog->start();
}

}  // namespace corvane::ui
