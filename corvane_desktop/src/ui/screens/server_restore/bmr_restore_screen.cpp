/*
 * Runs the bare-metal restore page from folder choice to result. The constructor reads the facts
 * from the manifest and builds the selection and restoring panels; picking a folder only stores it
 * and redraws. Starting goes through runRestore, which has the folder checked through the bridge,
 * and then startRun, which hands the runner and its callbacks to startServerRun. A finished or
 * failed run ends in showResult, which fills result_ and builds the result panel. The fields
 * checking_ and result_, with the base's restoring_, decide whether a start is accepted, so they
 * must be set before the redraw that depends on them.
 */
#include "ui/screens/server_restore/bmr_restore_screen.h"

#include <QtCore/QDebug>
#include <QtCore/QPointer>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <memory>

#include "ui/platform/log_opener.h"
#include "ui/screens/server_restore/server_restore_frame.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/flow_layout.h"
#include "ui/widgets/tinted_box.h"
#include "winhost/host_fs.h"

namespace corvane::ui {

namespace {

constexpr const char* kHoldsImageMessage =
    "This folder already holds a WindowsImageBackup; pick an empty folder or drive";

// Builds one numbered line of the next steps: a circle with the number, and the text taking the
// remaining width. The number also goes into the object names, so it has to differ between rows.
// The circle is a 22 by 22 label with a corner radius of 11, half its side; changing one without
// the other loses the round shape.
QWidget* stepRow(int number, const QString& text) {
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("bmrRestore.step.%1").arg(number));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing::m);
  auto* circle = new QLabel(QString::number(number));
  circle->setFixedSize(22, 22);
  circle->setAlignment(Qt::AlignCenter);
  circle->setFont(AppTheme::font(12, QFont::Bold));
  circle->setStyleSheet(QStringLiteral("background: %1; color: white; border-radius: 11px;").arg(AppTheme::success().name()));
  layout->addWidget(circle, 0, Qt::AlignTop);
  layout->addWidget(restoreLabel(QStringLiteral("bmrRestore.step.%1.text").arg(number), text, 14), 1);
  return row;
}

// The runner names a file in the target's own form (a Windows path for a
// drive, as picked): it is opened where the host's drive map put it.
std::string onThisMachine(const std::string& path) {
  // A path that cannot be mapped is logged and returned unchanged, so the caller still has
  // something to open and no exception escapes into the click handler.
  try {
    return HostFs().map(path).string();
  } catch (const std::exception& e) {
    qWarning().noquote() << "BmrRestoreScreen: cannot map" << QString::fromStdString(path) << ":" << e.what();
    return path;
  }
}

}  // namespace

BmrRestoreScreen::BmrRestoreScreen(PageContext& context, ManifestInfo restorePoint, QWidget* parent)
    : BmrRestoreScreen(context, std::move(restorePoint), machineServerRestoreSeams(), parent) {}

BmrRestoreScreen::BmrRestoreScreen(PageContext& context, ManifestInfo restorePoint, ServerRestoreSeams ports,
                                   QWidget* parent)
    : ServerRestorePage(context,
                        {.objectName = QStringLiteral("screen.bmrRestore"),
                         .prefix = QStringLiteral("bmrRestore"),
                         .titleStart = QStringLiteral("Restore BMR Image — ")},
                        std::move(restorePoint), std::move(ports), parent) {
  // Read from point_ because restorePoint has been moved into the base by now. The facts must be
  // there before buildSelectionPanel, which puts them into the header and destination texts once
  // and does not refresh them.
  facts_ = readBmrFacts(point_.manifest);
  buildSelectionPanel();
  buildRestoringPanel(
      QStringLiteral("The restore will stop at the next chunk boundary. The WindowsImageBackup tree under the target "
                     "folder will be incomplete and not bootable until you re-run the restore."));
  // Drawn last, when the labels and buttons that the draw methods write to exist.
  drawPanels();
}

QString BmrRestoreScreen::trimmedTarget() const { return target_.trimmed(); }

// Lays out the selection panel once; whatever depends on the chosen folder is left to
// drawSelection. The folder chooser is a push button with its own row layout inside, which gives
// it an icon, a stretching text and an arrow while it keeps a button's click and keyboard
// handling.
void BmrRestoreScreen::buildSelectionPanel() {
  QVBoxLayout* layout = addPanel("selection", &selection_);
  addHeader(layout, QStringLiteral("restore"), bmrHeaderLine(point_, facts_));

  auto* warning = new TintedBox(AppTheme::warning(), QStringLiteral("warning"));
  warning->setObjectName(name("warning"));
  warning->body()->addWidget(
      restoreLabel(name("warningTitle"), QStringLiteral("This is NOT an in-place restore."), 15, QFont::Bold));
  warning->body()->addWidget(restoreLabel(
      name("warningText"),
      QStringLiteral("Corvane reassembles the BMR image to the folder you pick below — typically an external USB "
                     "drive. To actually restore the system, you then boot the target machine from Windows "
                     "installation media or Windows Recovery Environment (WinRE) and run a wbadmin sysrecovery "
                     "command. Full instructions are written to RESTORE_INSTRUCTIONS.txt next to the reassembled "
                     "image."),
      14));
  layout->addWidget(warning);

  layout->addWidget(restoreLabel(name("destinationTitle"), QStringLiteral("Recovery image destination"), 16, QFont::Bold));
  layout->addWidget(restoreLabel(name("destinationText"), bmrDestinationText(facts_), 14, QFont::Normal, AppTheme::muted()));

  folderBox_ = new QPushButton;
  folderBox_->setObjectName(name("folder"));
  folderBox_->setCursor(Qt::PointingHandCursor);
  folderBox_->setMinimumHeight(52);
  auto* boxRow = new QHBoxLayout(folderBox_);
  boxRow->setContentsMargins(spacing::l, 0, spacing::m, 0);
  boxRow->setSpacing(spacing::m);
  boxRow->addWidget(iconLabel(QStringLiteral("folder"), 22, AppTheme::brand()));
  folderText_ = restoreLabel(name("folderText"), {}, 14);
  folderText_->setWordWrap(false);
  // The label covers most of the button; letting mouse events through makes a click on the text
  // count as a click on the button.
  folderText_->setAttribute(Qt::WA_TransparentForMouseEvents);
  boxRow->addWidget(folderText_, 1);
  boxRow->addWidget(iconLabel(QStringLiteral("arrow_drop_down"), 22, AppTheme::muted()));
  connect(folderBox_, &QPushButton::clicked, this, [this] { pickFolder(); });
  layout->addWidget(folderBox_);

  QPushButton* cancel =
      addStartRow(layout, QStringLiteral("Reassemble recovery image"), QStringLiteral("download"));
  // The Tab key goes from folder to cancel to start. Each call places its second widget after its
  // first, so the pairs have to be given in the order of the chain.
  setTabOrder(folderBox_, cancel);
  setTabOrder(cancel, start_);
}

// Redraws the folder button and the start button from target_, checking_ and restoring_. Call it
// after changing one of these, or the page shows the old state.
void BmrRestoreScreen::drawSelection() {
  // Tests the folder as picked, not trimmed: a pick of three blanks is drawn as chosen, yet the
  // start button below stays off because its trimmed form is empty.
  const bool set = !target_.isEmpty();
  folderText_->setText(set ? target_ : QStringLiteral("Choose destination folder…"));
  folderText_->setFont(AppTheme::font(14, set ? QFont::Bold : QFont::Normal));
  folderText_->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                                 .arg((set ? AppTheme::ink() : AppTheme::muted()).name()));
  // The object name contains a dot, which a style sheet would read as the start of a class
  // selector, so it is escaped. Selecting by name also keeps the border off the widgets inside the
  // button.
  folderBox_->setStyleSheet(QStringLiteral("QPushButton#bmrRestore\\.folder { background: white; border: %1px solid %2; "
                                           "border-radius: 10px; text-align: left; }")
                                .arg(set ? 2 : 1)
                                .arg((set ? AppTheme::brand() : AppTheme::border()).name()));
  // The button has no text of its own, only child labels, so a screen reader needs the chosen
  // folder spelled out here.
  folderBox_->setAccessibleName(QStringLiteral("Recovery image destination: ") +
                                (set ? target_ : QStringLiteral("none chosen")));
  start_->setEnabled(!trimmedTarget().isEmpty() && !checking_ && !restoring_);
}

// Draws whatever progress_ holds at this moment; before the first record it is empty and the view
// gives the starting line.
void BmrRestoreScreen::drawRestoring() { showRestoringView(bmrRestoringView(progress_)); }

void BmrRestoreScreen::pickFolder() {
  pickTargetFolder(QStringLiteral("Choose where to write the recovery image"), target_, [this](const QString& path) {
    // Stored as picked, blanks included, so the page shows the user's choice; trimmedTarget strips
    // it when it is used.
    target_ = path;
    drawSelection();
  });
}

// Checks the folder first and starts the run only from the check's completion. The call returns at
// once, so the page can change or go away in between; the trimmed folder is therefore copied into
// target and used for both the check and the run.
void BmrRestoreScreen::runRestore() {
  const QString trimmed = trimmedTarget();
  // Repeats the start button's conditions and adds result_, so a call that does not come from an
  // enabled button cannot start a second check or run over a finished one.
  if (trimmed.isEmpty() || restoring_ || checking_ || result_) return;
  // Set before the redraw, which then turns the start button off for as long as the check lasts.
  checking_ = true;
  drawSelection();
  const std::string target = trimmed.toStdString();
  // Copied out of ports_ so the check does not reach into the page, which may be closed while it
  // runs.
  auto holds = ports_.holdsImageTree;
  // Carries the answer from the check to its completion; shared ownership keeps it alive for both,
  // after this method has returned.
  auto found = std::make_shared<bool>(false);
  // Becomes null when the page is destroyed, which the completion tests before it touches a
  // member.
  QPointer<BmrRestoreScreen> self(this);
  context().bridge.call([holds, target, found] { *found = holds(target); }, this,
                        [self, target, found](std::exception_ptr error) {
                          if (!self) return;
                          // Cleared on every outcome before the redraw, so the start button comes
                          // back after a refusal.
                          self->checking_ = false;
                          self->drawSelection();
                          if (error) AppStateBridge::logError(error);
                          // A refusal keeps the selection and target_ as they are, so the user can
                          // pick another folder and start again.
                          if (*found) {
                            self->context().presenter.showMessage(QString::fromLatin1(kHoldsImageMessage),
                                                                  MessageKind::error);
                            return;
                          }
                          // Passes on the folder that was checked, not the current target_: the
                          // folder button stays usable during the check, and a later pick has not
                          // been looked at.
                          self->startRun(target);
                        });
}

// Describes the run to startServerRun: the totals from the manifest, the work itself, the
// translation of progress records, and what to do at the end. A normal return and an error both
// lead to showResult, the second with a substitute result; a cancellation only has its message.
void BmrRestoreScreen::startRun(const std::string& target) {
  // Tested again because time has passed since runRestore looked at these fields.
  if (restoring_ || result_) return;
  using Spec = RestoreRunSpec<BmrRestoreProgress, BmrRestoreResult>;
  Spec spec;
  spec.totalBytes = facts_.totalBytes;
  spec.itemCount = facts_.fileCount;
  // Ports, restore point and target are captured by value, so the run has all it needs even when
  // the page is closed before it ends.
  spec.run = [ports = ports_, point = point_, target](const CancellationToken& token, const Spec::Report& report) {
    return ports.runBmr(point, target, token, report);
  };
  spec.progressUpdate = [](const BmrRestoreProgress& p) {
    RestoreProgressUpdate u;
    u.currentItem = p.relativePath;
    u.bytesDownloaded = p.bytesWritten;
    u.bytesTotal = p.expectedBytes;
    // fileIndex starts at 0, so index 1 of 3 files is reported as item 2 of 3.
    u.itemsDone = p.fileIndex + 1;
    u.itemsTotal = p.fileCount;
    // Bytes per second from milliseconds: 2048 bytes in 500 ms give 2048000 / 500 = 4096. Under
    // one millisecond the rate is 0, which avoids a division by zero.
    u.transferRateBps = p.elapsedMs >= 1 ? p.bytesWritten * 1000 / p.elapsedMs : 0;
    return u;
  };
  startServerRun<BmrRestoreProgress, BmrRestoreResult>(
      std::move(spec), progress_, result_,
      QStringLiteral("Restore cancelled. Files written before cancel remain in the target folder; the restore is "
                     "incomplete."),
      [this](const BmrRestoreResult& result) { showResult(result, std::nullopt); },
      [this, target](const std::string& error) {
        // An error brings no result, so one is made up that holds only the target. It lets
        // showResult store a value, and hasResult then reports the run as finished.
        BmrRestoreResult failed;
        failed.targetFolder = target;
        showResult(failed, QString::fromStdString(error));
      });
}

// Builds the result panel in one of three forms: the error text when error is set, the next steps
// on success, or the list of failed files. The error is tested first, so the result passed with it
// is used only for the buttons. The button row is common to all three.
void BmrRestoreScreen::showResult(const BmrRestoreResult& result, const std::optional<QString>& error) {
  // Stored first, as hasResult and the instructions button's handler both read it from here.
  result_ = result;
  QVBoxLayout* layout = addResultPanel();
  if (error) {
    // Raised before anything was written: the failure form with its text.
    layout->addWidget(resultBox(false, QStringLiteral("Reassembly failed"), *error));
  } else if (result.success) {
    layout->addWidget(resultBox(true, QStringLiteral("Recovery image written"),
                                QStringLiteral("Reassembled to ") + QString::fromStdString(result.targetFolder)));
    layout->addWidget(lacksNote(point_));
    auto* steps = new TintedBox(AppTheme::success());
    steps->setObjectName(name("nextSteps"));
    steps->body()->setSpacing(spacing::s);
    steps->body()->addWidget(restoreLabel(name("nextStepsTitle"), QStringLiteral("Next steps"), 15, QFont::Bold));
    const QString texts[] = {
        QStringLiteral("Disconnect the destination drive from this machine and connect it to the target machine you "
                       "want to restore."),
        QStringLiteral("Boot the target machine from Windows installation media or Windows Recovery Environment "
                       "(WinRE)."),
        QStringLiteral("Open Command Prompt from the recovery menu and run the wbadmin sysrecovery command from "
                       "RESTORE_INSTRUCTIONS.txt."),
        QStringLiteral("The target machine reboots automatically once the restore completes (typically several hours "
                       "for a system volume)."),
    };
    // The bound equals the length of texts, so adding or removing a step means changing both.
    // Steps are numbered from 1.
    for (int i = 0; i < 4; ++i) steps->body()->addWidget(stepRow(i + 1, texts[i]));
    auto* summary = restoreLabel(name("summary"), bmrSummaryLine(result), 13, QFont::Normal, AppTheme::muted());
    // Works on a copy of the label's font so that italics are added to the size and weight it
    // already has.
    QFont italic = summary->font();
    italic.setItalic(true);
    summary->setFont(italic);
    steps->body()->addWidget(summary);
    layout->addWidget(steps);
  } else {
    layout->addWidget(
        resultBox(false, QStringLiteral("Reassembly completed with errors"), bmrFailedLine(result)));
    layout->addWidget(lacksNote(point_));
    // Left out when no file succeeded, where the sentence would speak of 0 files.
    if (result.filesSucceeded() > 0) layout->addWidget(restoreLabel(name("partial"), bmrPartialLine(result), 14));
    // Numbers the failures, not the files: with the second of three files failed, its tile is
    // failure.0.
    int index = 0;
    for (const BmrFileRestoreReport& report : result.files) {
      if (report.ok) continue;
      auto* tile = new QFrame;
      tile->setObjectName(QStringLiteral("bmrRestore.failure.%1").arg(index));
      tile->setProperty("card", true);
      auto* row = new QHBoxLayout(tile);
      row->setContentsMargins(spacing::l, spacing::m, spacing::l, spacing::m);
      row->setSpacing(spacing::m);
      row->addWidget(iconLabel(QStringLiteral("error"), 20, AppTheme::error()), 0, Qt::AlignTop);
      auto* texts = new QVBoxLayout;
      texts->setSpacing(2);
      texts->addWidget(restoreLabel(QStringLiteral("bmrRestore.failure.%1.path").arg(index),
                                    QString::fromStdString(report.relativePath), 14, QFont::Bold));
      // A failed file may carry no error or an empty one; both are shown as "unknown error" so the
      // tile never has a blank line.
      texts->addWidget(restoreLabel(QStringLiteral("bmrRestore.failure.%1.error").arg(index),
                                    report.error && !report.error->empty() ? QString::fromStdString(*report.error)
                                                                                  : QStringLiteral("unknown error"), 13, QFont::Normal,
                                    AppTheme::error()));
      row->addLayout(texts, 1);
      layout->addWidget(tile);
      ++index;
    }
  }
  auto* buttons = new QWidget;
  buttons->setObjectName(name("resultButtons"));
  auto* flow = new FlowLayout(buttons);
  flow->setContentsMargins(0, 0, 0, 0);
  // Remembers the leftmost button so far for the focus at the end; Done takes it when neither of
  // the others is present.
  QWidget* first = nullptr;
  if (result.instructionsPath) {
    auto* open = restoreButton(name("openInstructions"), QStringLiteral("Open RESTORE_INSTRUCTIONS.txt"),
                               QStringLiteral("filled"), QStringLiteral("description"));
    // Reads result_ when clicked; the result parameter is a reference that may be gone by then.
    connect(open, &QPushButton::clicked, this,
            [this] { (void)openRunLog(context().urls, onThisMachine(result_->instructionsPath.value_or(std::string()))); });
    flow->addWidget(open);
    first = open;
  }
  if (!result.logPath.empty()) {
    auto* log = viewLogButton(result.logPath);
    flow->addWidget(log);
    if (!first) first = log;
  }
  // Done is the filled button only when there is no instructions button, so those two never
  // compete for emphasis.
  auto* done = restoreButton(name("done"), QStringLiteral("Done"), result.instructionsPath ? QString() : QStringLiteral("filled"));
  connect(done, &QPushButton::clicked, this, [this] { context().presenter.closePage(this); });
  flow->addWidget(done);
  layout->addWidget(buttons);
  // The panels are redrawn with result_ in place before the focus is given to a button of the new
  // panel.
  drawPanels();
  (first ? first : done)->setFocus();
}

}  // namespace corvane::ui
