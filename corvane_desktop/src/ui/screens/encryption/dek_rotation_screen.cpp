/*
 * Runs an encryption key rotation as a page: it asks for the pass phrase, hands the key and
 * rotation calls to the bridge and shows what comes back. Starting and resuming both end in
 * follow, whose listener posts a copy of each progress item to the event loop. There onItem
 * updates the state, and draw derives the banner, bars and buttons from it. The page state belongs
 * to the loop; a running stream is told to end through the shared stop_, which makes the listener
 * return false.
 */
#include "ui/screens/encryption/dek_rotation_screen.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "services/keys/encryption_key_service.h"
#include "services/rotation/rotation_sets.h"
#include "ui/bridge/dek_rotation_include.h"
#include "ui/bridge/error_text.h"
#include "ui/screens/encryption/encryption_rules.h"
#include "ui/screens/encryption/encryption_widgets.h"
#include "ui/screens/encryption/passphrase_dialog.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/elided_label.h"

namespace corvane::ui {

namespace {

// QProgressBar counts in whole numbers, so a fraction is spread over this many steps of a tenth of
// a percent.
constexpr int kBarScale = 1000;

QProgressBar* bar(const QString& name, int height) {
  auto* b = new QProgressBar;
  b->setObjectName(name);
  b->setTextVisible(false);
  b->setFixedHeight(height);
  // One arg call fills both places of %3. A radius of half the height rounds the ends: 5 for the
  // bar of height 10, 3 for the one of height 6.
  b->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: %3px; }"
                                  " QProgressBar::chunk { background: %2; border-radius: %3px; }")
                       .arg(AppTheme::border().name(), AppTheme::brand().name())
                       .arg(height / 2));
  return b;
}

// A fraction on the bar, or none for a moving (indeterminate) bar.
void showFraction(QProgressBar* b, std::optional<double> fraction) {
  if (!fraction) {
    // A minimum and maximum of 0 is how QProgressBar is told to show its busy state.
    b->setRange(0, 0);
    return;
  }
  // The range is set each time because the bar may still be in its busy state. Adding 0.5 rounds
  // to the nearest step: 0.3336 becomes 334.
  b->setRange(0, kBarScale);
  b->setValue(static_cast<int>(*fraction * kBarScale + 0.5));
}

// A key-service refusal is shown by its message, anything else by its text form.
QString failureText(std::exception_ptr error) {
  // An exception_ptr can be told apart by type only by throwing it again. It must not be null, so
  // the callers test it first.
  try {
    std::rethrow_exception(error);
  } catch (const EncryptionKeyError& e) {
    return QString::fromStdString(e.message());
  } catch (...) {
    return errorText(error);
  }
}

}  // namespace

// Creates all the widgets once; afterwards draw only changes their contents, visibility and
// enabled state. The first step is posted and not run here, so the caller can still push the page
// before any dialog opens.
DekRotationScreen::DekRotationScreen(PageContext& context, QWidget* parent, Mode mode)
    : Page(context, QStringLiteral("screen.dekRotation"), parent), services_(encryptionSeamsOf(context)), mode_(mode) {
  setWindowTitle(QStringLiteral("Rotating Encryption Key"));
  setAccessibleName(QStringLiteral("Rotating Encryption Key"));
  setProperty("noBackButton", true);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(spacing::xl, spacing::xl, spacing::xl, spacing::xl);
  column->setSpacing(spacing::l);
  banner_ = new StatusBanner(QStringLiteral("rotation.banner"));
  column->addWidget(banner_);

  // makeCard hands back the card's inner layout through this pointer, and the rows below are added
  // to it.
  QVBoxLayout* card = nullptr;
  column->addWidget(makeCard(QStringLiteral("rotation.progress"), QStringLiteral("Progress"), &card));
  manifestLine_ = new QLabel;
  manifestLine_->setObjectName(QStringLiteral("rotation.manifestLine"));
  manifestLine_->setFont(AppTheme::font(14, QFont::DemiBold));
  card->addWidget(manifestLine_);
  overall_ = bar(QStringLiteral("rotation.overall"), 10);
  overall_->setAccessibleName(QStringLiteral("Manifests rotated"));
  card->addWidget(overall_);
  card->addSpacing(spacing::s);
  auto* chunkLabel = new QLabel(QStringLiteral("Chunks within current manifest"));
  chunkLabel->setFont(AppTheme::font(12));
  chunkLabel->setProperty("muted", true);
  card->addWidget(chunkLabel);
  chunks_ = bar(QStringLiteral("rotation.chunks"), 6);
  chunks_->setAccessibleName(QStringLiteral("Chunks within current manifest"));
  card->addWidget(chunks_);
  detail_ = new ElidedLabel;
  detail_->setObjectName(QStringLiteral("rotation.detail"));
  // The style hint lets Qt choose another fixed-width font where no family has this name.
  QFont mono(QStringLiteral("monospace"));
  mono.setStyleHint(QFont::Monospace);
  mono.setPixelSize(12);
  detail_->setFont(mono);
  card->addWidget(detail_);
  // The sets of other devices of the account stay under their owners' keys.
  otherDevices_ = new QLabel;
  otherDevices_->setObjectName(QStringLiteral("rotation.otherDevices"));
  otherDevices_->setWordWrap(true);
  otherDevices_->setFont(AppTheme::font(12));
  otherDevices_->setProperty("muted", true);
  card->addWidget(otherDevices_);
  column->addStretch(1);

  auto* footer = new QHBoxLayout;
  footer->setSpacing(spacing::s);
  // "&&": a single "&" would mark a keyboard mnemonic instead of showing.
  abortRevert_ = makeButton(QStringLiteral("rotation.abortRevert"), QStringLiteral("Abort && Revert"));
  abortRevert_->setAccessibleName(QStringLiteral("Abort & Revert"));
  footer->addWidget(abortRevert_);
  footer->addStretch(1);
  abort_ = makeButton(QStringLiteral("rotation.abort"), QStringLiteral("Abort"));
  resumeLater_ = makeButton(QStringLiteral("rotation.resumeLater"), QStringLiteral("Close (Resume Later)"),
                            QStringLiteral("filled"));
  done_ = makeButton(QStringLiteral("rotation.done"), QStringLiteral("Done"), QStringLiteral("filled"));
  footer->addWidget(abort_);
  footer->addWidget(resumeLater_);
  footer->addWidget(done_);
  column->addLayout(footer);
  // Both abort buttons take the same path. draw shows abort_ while the rotation is being prepared
  // or is running, and abortRevert_ once it has halted.
  connect(abort_, &QPushButton::clicked, this, &DekRotationScreen::abort);
  connect(abortRevert_, &QPushButton::clicked, this, &DekRotationScreen::abort);
  connect(resumeLater_, &QPushButton::clicked, this, &DekRotationScreen::close);
  connect(done_, &QPushButton::clicked, this, &DekRotationScreen::close);
  setTabOrder(abortRevert_, abort_);
  setTabOrder(abort_, resumeLater_);
  setTabOrder(resumeLater_, done_);
  draw();
  // Once the page is up (the next turn of the loop): the pass-phrase dialog
  // opens over it.
  context.bridge.loop().post([guard = QPointer(this)] {
    // The page may have been destroyed before this turn of the loop came.
    if (!guard) return;
    if (guard->mode_ == Mode::resume) guard->resume();
    else guard->start();
  });
}

// Covers a page that is destroyed without markClosed. The listener holds its own copy of the stop_
// pointer and would otherwise let the stream go on with nobody watching.
DekRotationScreen::~DekRotationScreen() { stop_->store(true); }

// closed_ makes callbacks that arrive late return without acting, and stop_ ends the stream at its
// next item. Neither removes the page; that is the presenter's part.
void DekRotationScreen::markClosed() {
  closed_ = true;
  stop_->store(true);
}

// Begins a new rotation in three steps: the pass phrase, then the key and plan calls on a worker,
// then the stream. Declining the pass phrase closes the page, as nothing has been started.
void DekRotationScreen::start() {
  if (closed_) return;
  QPointer guard(this);
  askPassphrase(context().presenter, rotationStartPrompt(), [this, guard](std::optional<QString> text) {
    if (!guard || closed_) return;
    if (!text) {
      close();
      return;
    }
    preparing_ = true;
    error_.reset();
    draw();
    // Owned by both lambdas, so the worker can still write its result after the page has gone. The
    // completion reads it only when no error is reported.
    auto plan = std::make_shared<DekRotationPlan>();
    const EncryptionSeams services = services_;
    context().bridge.call(
        [services, plan, pass = text->toStdString()] {
          // If this throws, the plan is not read and the error goes to halt below.
          services.keyService().beginDekRotation(pass);
          *plan = services.rotationService().plan();
        },
        this,
        [this, plan](std::exception_ptr error) {
          if (closed_) return;
          if (error) {
            halt(failureText(error));
            return;
          }
          total_ = plan->manifestCount;
          otherDeviceSets_ = plan->otherDeviceSetsLeftOut;
          // The flags change before draw, so the overall bar turns from moving to measured, at 0
          // until the first item arrives.
          preparing_ = false;
          running_ = true;
          draw();
          const EncryptionSeams services = services_;
          follow([services, id = plan->rotationId](const DekRotationListener& listener) {
            services.rotationService().rotate(id, listener);
          });
        });
  });
}

// Continues an earlier rotation. It asks for the pass phrase only if the check below finds it
// necessary, then leaves the rest to resumeWith; declining the dialog closes the page.
void DekRotationScreen::resume() {
  if (closed_) return;
  // Whether the previous key is at hand is read on a worker; the pass
  // phrase is asked only when it is not.
  auto needsPassphrase = std::make_shared<bool>(true);
  const EncryptionSeams services = services_;
  context().bridge.call(
      [services, needsPassphrase] {
        // A locked service needs the pass phrase to unlock, and an unlocked one needs it when
        // there is no previous key. The lock is tested first, so previousDek is not called on a
        // locked service.
        EncryptionKeyService& keys = services.keyService();
        *needsPassphrase = !keys.isUnlocked() || !keys.previousDek();
      },
      this,
      [this, needsPassphrase](std::exception_ptr error) {
        if (closed_) return;
        // A failed check is not shown here. The page goes on without a pass phrase, and a failure
        // in the calls that follow reaches halt.
        if (error || !*needsPassphrase) {
          resumeWith(std::nullopt);
          return;
        }
        QPointer guard(this);
        askPassphrase(context().presenter, rotationResumePrompt(), [this, guard](std::optional<QString> text) {
          if (!guard || closed_) return;
          if (!text) {
            close();
            return;
          }
          resumeWith(text->toStdString());
        });
      });
}

// Unlocks if it has to, reads the totals and then follows the stream. Without a pass phrase a
// locked service stays locked, and the later calls decide whether that is an error.
void DekRotationScreen::resumeWith(std::optional<std::string> passphrase) {
  preparing_ = true;
  error_.reset();
  draw();
  auto status = std::make_shared<DekRotationStatus>();
  const EncryptionSeams services = services_;
  context().bridge.call(
      [services, status, passphrase] {
        EncryptionKeyService& keys = services.keyService();
        // A locked window (restarted without the cached key) unlocks with
        // the pass phrase, which also recovers the previous key.
        if (!keys.isUnlocked() && passphrase) keys.unlock(*passphrase);
        *status = services.rotationService().status();
      },
      this,
      [this, status, passphrase](std::exception_ptr error) {
        if (closed_) return;
        if (error) {
          halt(failureText(error));
          return;
        }
        // Taken from the status because no item has arrived yet: with a total of 12 the page reads
        // "Manifest 0 of 12" until the first one does.
        total_ = status->manifestsTotal;
        otherDeviceSets_ = status->otherDeviceSetsLeftOut;
        preparing_ = false;
        running_ = true;
        draw();
        const EncryptionSeams services = services_;
        // The pass phrase is passed on as well, empty if none was asked for, since unlocking above
        // is skipped for a service that is already unlocked.
        follow([services, passphrase](const DekRotationListener& listener) {
          services.rotationService().resume(listener, passphrase);
        });
      });
}

// Runs `work` through the bridge and feeds its progress to onItem. The caller decides whether
// `work` rotates or resumes; stopping and failing are handled alike for both. Call it on the loop,
// since it reads members of the page.
void DekRotationScreen::follow(std::function<void(const DekRotationListener&)> work) {
  QPointer guard(this);
  runtime::EventLoop& loop = context().bridge.loop();
  auto stop = stop_;
  // Each item is copied to the loop and taken there in order; the stream
  // goes on until an item says stop (the page closed or it halted).
  const DekRotationListener listener = [guard, stop, &loop](const DekRotationProgress& item) {
    // Tested before anything is copied, so an item that arrives after a stop is dropped and the
    // stream ends there.
    if (stop->load()) return false;
    RotationProgressView view = RotationProgressView::of(item);
    loop.post([guard, view] {
      if (guard) guard->onItem(view);
    });
    // An item with an error has been posted by now, so the page still gets to show it although the
    // stream ends here.
    return !view.error.has_value();
  };
  context().bridge.call([work = std::move(work), listener] { work(listener); },
                        this, [this](std::exception_ptr error) {
                          // The work may also throw after an item has reported an error; the first
                          // message then stays. A failure after completion does not replace the
                          // finished state.
                          if (closed_ || !error || complete_ || error_) return;
                          halt(failureText(error));
                        });
}

void DekRotationScreen::onItem(const RotationProgressView& item) {
  // Items queued before the state became final still arrive and must not change it. Setting stop_
  // here also ends the stream after a halt that did not set it, such as a failed abort.
  if (closed_ || complete_ || error_) {
    stop_->store(true);
    return;
  }
  last_ = item;
  // Tested before done, so an item that carries both counts as a failure.
  if (item.error) {
    stop_->store(true);
    halt(QString::fromStdString(*item.error));
    return;
  }
  if (!item.done) {
    draw();
    return;
  }
  complete_ = true;
  running_ = false;
  draw();
  context().presenter.showMessage(QStringLiteral("Encryption key rotated. All chunks now under the new key."),
                                  MessageKind::success, std::chrono::seconds(4));
  // Leaves the result in view for a while. The user may press Done sooner, hence the test when the
  // time is up.
  context().bridge.runAfter(kCloseDelay, this, [this] {
    if (!closed_) close();
  });
}

// Ends the preparing or running phase with a message. last_ is kept, so the page still shows how
// far the rotation came. stop_ is left alone, so a caller that must end the stream at once sets it
// first.
void DekRotationScreen::halt(const QString& error) {
  error_ = error;
  preparing_ = false;
  running_ = false;
  draw();
}

// Opening or declining the dialog changes nothing: the stream is not paused, and an empty answer
// returns before any state is touched.
void DekRotationScreen::abort() {
  QPointer guard(this);
  askPassphrase(context().presenter, rotationAbortPrompt(), [this, guard](std::optional<QString> text) {
    // The rotation goes on while the dialog is open: once it has completed
    // there is nothing left to abort (an abort then would only fail).
    if (!guard || closed_ || !text || complete_ || aborting_) return;
    // Disables the abort buttons through draw and makes the answer of a second dialog return
    // early, so two aborts do not run at once.
    aborting_ = true;
    draw();
    const EncryptionSeams services = services_;
    context().bridge.call(
        [services, pass = text->toStdString()] {
          EncryptionKeyService& keys = services.keyService();
          // A locked service is unlocked first; the same pass phrase then goes to the abort
          // itself.
          if (!keys.isUnlocked()) keys.unlock(pass);
          services.rotationService().abort(pass);
        },
        this,
                          [this](std::exception_ptr error) {
                            if (closed_) return;
                            aborting_ = false;
                            if (error) {
                              halt(QStringLiteral("Abort failed: ") + errorText(error));
                              return;
                            }
                            // Set only once the abort has succeeded. After a failure the page
                            // stays open in the halted state, where the abort can be tried again.
                            stop_->store(true);
                            context().presenter.showMessage(QStringLiteral("Rotation aborted. Active key reverted."),
                                                            MessageKind::success, std::chrono::seconds(4));
                            close();
                          });
  });
}

// Only asks the presenter to close the page. closed_ is not set here but by markClosed, from the
// callback that openDekRotation gives to push.
void DekRotationScreen::close() {
  if (closed_) return;
  context().presenter.closePage(this);
}

void DekRotationScreen::draw() {
  // The first state that applies wins, so an error hides the others. With no flag set the banner
  // already reads "Rotating".
  if (error_) {
    banner_->setState(AppTheme::error(), QStringLiteral("error_outline"), QStringLiteral("Rotation halted"), *error_);
  } else if (complete_) {
    banner_->setState(AppTheme::success(), QStringLiteral("check_circle"), QStringLiteral("Rotation complete"),
                      QStringLiteral("Every chunk and manifest now uses the new data-encryption key."));
  } else if (preparing_) {
    banner_->setState(AppTheme::brand(), QStringLiteral("sync"), QStringLiteral("Preparing rotation"),
                      QStringLiteral("Authenticating, minting a fresh data-encryption key, and counting manifests…"));
  } else {
    banner_->setState(AppTheme::brand(), QStringLiteral("sync"), QStringLiteral("Rotating"),
                      QStringLiteral("Re-encrypting every chunk in every backup. Existing backups remain restorable "
                                     "while this runs (dual-key fallback)."));
  }
  manifestLine_->setText(manifestLine(last_, total_));
  // While the rotation runs, the overall bar has a value even before the first item, but the chunk
  // bar keeps moving until a chunk item arrives.
  const bool determinate = running_ || complete_;
  showFraction(overall_, determinate ? std::optional<double>(progressFraction(last_, total_)) : std::nullopt);
  showFraction(chunks_, running_ ? chunkProgressFraction(last_) : std::nullopt);
  detail_->setText(detailLine(last_));
  const std::string leftOut = otherDeviceSetsText(otherDeviceSets_);
  otherDevices_->setText(leftOut.empty() ? QString() : QString::fromStdString(leftOut) + QStringLiteral("."));
  otherDevices_->setVisible(!leftOut.empty());

  done_->setVisible(complete_);
  // Splits the footer into three cases that exclude each other: Done when complete, "Abort &
  // Revert" with "Close (Resume Later)" when halted, and Abort otherwise.
  const bool halted = error_.has_value() && !complete_;
  abortRevert_->setVisible(halted);
  resumeLater_->setVisible(halted);
  abortRevert_->setEnabled(!aborting_);
  resumeLater_->setEnabled(!aborting_);
  abort_->setVisible(!complete_ && !halted);
  // Stays visible but disabled during preparation, when the calls that begin or unlock may still
  // be on the worker.
  abort_->setEnabled(!preparing_ && !aborting_);
}

// Creates the page, pushes it and ties its closing to markClosed. `onClosed` may be empty and is
// called even if the page has already been destroyed; the guard covers only markClosed, which runs
// first so that the stream is told to stop before the caller reacts.
DekRotationScreen* openDekRotation(PageContext& context, std::function<void()> onClosed, DekRotationScreen::Mode mode) {
  auto* page = new DekRotationScreen(context, nullptr, mode);
  QPointer<DekRotationScreen> guard(page);
  context.presenter.push(page, QStringLiteral("Rotating Encryption Key"), [guard, onClosed = std::move(onClosed)] {
    if (guard) guard->markClosed();
    if (onClosed) onClosed();
  });
  return page;
}

}  // namespace corvane::ui
