#include "ui/screens/server_restore/bmr_restore_screen.h"

#include <QtCore/QDebug>
#include <QtCore/QPointer>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <memory>

#include "ui/helpers/restore_run.h"
#include "ui/platform/log_opener.h"
#include "ui/screens/server_restore/server_restore_frame.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/circular_progress.h"
#include "ui/widgets/confirm_stop.h"
#include "ui/widgets/flow_layout.h"
#include "ui/widgets/tinted_box.h"
#include "winhost/host_fs.h"

namespace corvane::ui {

namespace {

QString name(const char* suffix) { return QStringLiteral("bmrRestore.") + QString::fromLatin1(suffix); }

constexpr const char* kHoldsImageMessage =
    "This folder already holds a WindowsImageBackup; pick an empty folder or drive";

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
    : Page(context, QStringLiteral("screen.bmrRestore"), parent),
      ports_(std::move(ports)),
      point_(std::move(restorePoint)) {
  setId_ = point_.backupSetId.empty() ? point_.backupSet.id() : point_.backupSetId;
  setName_ = point_.backupSetName.empty() ? point_.backupSet.name() : point_.backupSetName;
  facts_ = readBmrFacts(point_.manifest);
  const QString title = QStringLiteral("Restore BMR Image — ") + QString::fromStdString(setName_);
  setWindowTitle(title);
  setAccessibleName(title);
  column_ = addRestoreColumn(this, QStringLiteral("bmrRestore"));
  buildSelectionPanel(column_);
  buildRestoringPanel(column_);
  drawPanels();
}

QString BmrRestoreScreen::trimmedTarget() const { return target_.trimmed(); }

void BmrRestoreScreen::buildSelectionPanel(QVBoxLayout* column) {
  QVBoxLayout* layout = nullptr;
  selection_ = restorePanel(name("selection"), &layout);
  column->addWidget(selection_);

  auto* header = new QFrame;
  header->setObjectName(name("header"));
  header->setProperty("card", true);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(spacing::xl, spacing::l, spacing::xl, spacing::l);
  headerRow->setSpacing(spacing::l);
  headerRow->addWidget(iconLabel(QStringLiteral("restore"), 32, AppTheme::brand()), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(spacing::xs);
  texts->addWidget(restoreLabel(name("setName"), QString::fromStdString(setName_), 18, QFont::Bold));
  texts->addWidget(restoreLabel(name("headerLine"), bmrHeaderLine(point_, facts_), 13, QFont::Normal, AppTheme::muted()));
  headerRow->addLayout(texts, 1);
  layout->addWidget(header);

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
  folderText_->setAttribute(Qt::WA_TransparentForMouseEvents);
  boxRow->addWidget(folderText_, 1);
  boxRow->addWidget(iconLabel(QStringLiteral("arrow_drop_down"), 22, AppTheme::muted()));
  connect(folderBox_, &QPushButton::clicked, this, [this] { pickFolder(); });
  layout->addWidget(folderBox_);

  auto* actions = new QHBoxLayout;
  actions->setSpacing(spacing::s);
  actions->addStretch(1);
  auto* cancel = restoreButton(name("cancel"), QStringLiteral("Cancel"));
  connect(cancel, &QPushButton::clicked, this, [this] { context().presenter.closePage(this); });
  actions->addWidget(cancel);
  start_ = restoreButton(name("start"), QStringLiteral("Reassemble recovery image"), QStringLiteral("filled"),
                         QStringLiteral("download"));
  connect(start_, &QPushButton::clicked, this, [this] { runRestore(); });
  actions->addWidget(start_);
  layout->addLayout(actions);
  setTabOrder(folderBox_, cancel);
  setTabOrder(cancel, start_);
}

void BmrRestoreScreen::buildRestoringPanel(QVBoxLayout* column) {
  QVBoxLayout* layout = nullptr;
  restoringPanel_ = restorePanel(name("restoring"), &layout);
  column->addWidget(restoringPanel_);
  layout->addSpacing(spacing::xl);
  ring_ = new CircularProgress(context().bridge, AppTheme::brand(), 80);
  ring_->setObjectName(name("ring"));
  layout->addWidget(ring_, 0, Qt::AlignHCenter);
  line_ = restoreLabel(name("line"), {}, 16, QFont::DemiBold);
  line_->setAlignment(Qt::AlignHCenter);
  layout->addWidget(line_);
  counts_ = restoreLabel(name("counts"), {}, 14, QFont::Normal, AppTheme::muted());
  counts_->setAlignment(Qt::AlignHCenter);
  layout->addWidget(counts_);
  auto* cancel = restoreButton(name("cancelRestore"), QStringLiteral("Cancel restore"), QStringLiteral("danger"),
                               QStringLiteral("stop"));
  connect(cancel, &QPushButton::clicked, this, [this] { confirmCancel(); });
  layout->addWidget(cancel, 0, Qt::AlignHCenter);
}

void BmrRestoreScreen::drawPanels() {
  selection_->setVisible(!result_ && !restoring_);
  restoringPanel_->setVisible(!result_ && restoring_);
  if (resultPanel_) resultPanel_->setVisible(result_.has_value());
  drawSelection();
  if (restoring_) drawRestoring();
}

void BmrRestoreScreen::drawSelection() {
  const bool set = !target_.isEmpty();
  folderText_->setText(set ? target_ : QStringLiteral("Choose destination folder…"));
  folderText_->setFont(AppTheme::font(14, set ? QFont::Bold : QFont::Normal));
  folderText_->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                                 .arg((set ? AppTheme::ink() : AppTheme::muted()).name()));
  folderBox_->setStyleSheet(QStringLiteral("QPushButton#bmrRestore\\.folder { background: white; border: %1px solid %2; "
                                           "border-radius: 10px; text-align: left; }")
                                .arg(set ? 2 : 1)
                                .arg((set ? AppTheme::brand() : AppTheme::border()).name()));
  folderBox_->setAccessibleName(QStringLiteral("Recovery image destination: ") +
                                (set ? target_ : QStringLiteral("none chosen")));
  start_->setEnabled(!trimmedTarget().isEmpty() && !checking_ && !restoring_);
}

void BmrRestoreScreen::drawRestoring() {
  const BmrRestoringView v = bmrRestoringView(progress_);
  ring_->setFraction(v.indeterminate ? 0.0 : v.fraction);
  line_->setText(v.line);
  counts_->setText(v.counts);
  counts_->setVisible(!v.counts.isEmpty());
}

void BmrRestoreScreen::pickFolder() {
  QPointer<BmrRestoreScreen> self(this);
  context().presenter.pickFolder(QStringLiteral("Choose where to write the recovery image"), target_,
                                 [self](const QString& path) {
                                   if (!self || path.isNull()) return;
                                   self->target_ = path;
                                   self->drawSelection();
                                 });
}

void BmrRestoreScreen::runRestore() {
  const QString trimmed = trimmedTarget();
  if (trimmed.isEmpty() || restoring_ || checking_ || result_) return;
  checking_ = true;
  drawSelection();
  const std::string target = trimmed.toStdString();
  auto holds = ports_.holdsImageTree;
  auto found = std::make_shared<bool>(false);
  QPointer<BmrRestoreScreen> self(this);
  context().bridge.call([holds, target, found] { *found = holds(target); }, this,
                        [self, target, found](std::exception_ptr error) {
                          if (!self) return;
                          self->checking_ = false;
                          self->drawSelection();
                          if (error) AppStateBridge::logError(error);
                          if (*found) {
                            self->context().presenter.showMessage(QString::fromLatin1(kHoldsImageMessage),
                                                                  MessageKind::error);
                            return;
                          }
                          self->startRun(target);
                        });
}

void BmrRestoreScreen::startRun(const std::string& target) {
  if (restoring_ || result_) return;
  using Spec = RestoreRunSpec<BmrRestoreProgress, BmrRestoreResult>;
  Spec spec;
  spec.setId = setId_;
  spec.setName = setName_;
  spec.totalBytes = facts_.totalBytes;
  spec.itemCount = facts_.fileCount;
  spec.manifest = point_.manifest;
  spec.run = [ports = ports_, point = point_, target](const CancellationToken& token, const Spec::Report& report) {
    return ports.runBmr(point, target, token, report);
  };
  spec.progressUpdate = [](const BmrRestoreProgress& p) {
    RestoreProgressUpdate u;
    u.currentItem = p.relativePath;
    u.bytesDownloaded = p.bytesWritten;
    u.bytesTotal = p.expectedBytes;
    u.itemsDone = p.fileIndex + 1;
    u.itemsTotal = p.fileCount;
    u.transferRateBps = p.elapsedMs >= 1 ? p.bytesWritten * 1000 / p.elapsedMs : 0;
    return u;
  };
  spec.onStarted = [this](const std::string& jobId) {
    runningJobId_ = jobId;
    restoring_ = true;
    progress_.reset();
    result_.reset();
    drawPanels();
  };
  spec.onProgress = [this](const BmrRestoreProgress& p) {
    progress_ = p;
    drawRestoring();
  };
  spec.onFinished = [this, target](const Spec::Outcome& outcome) {
    runningJobId_.reset();
    restoring_ = false;
    switch (outcome.end) {
      case RestoreRunEnd::finished:
        showResult(*outcome.result, std::nullopt);
        break;
      case RestoreRunEnd::cancelled:
        drawPanels();
        context().presenter.showMessage(QStringLiteral("Restore cancelled. Files written before cancel remain in the "
                                                       "target folder; the restore is incomplete."),
                                        MessageKind::warning, std::chrono::seconds(4));
        break;
      case RestoreRunEnd::failed: {
        BmrRestoreResult failed;
        failed.targetFolder = target;
        showResult(failed, QString::fromStdString(outcome.error));
        break;
      }
    }
  };
  startRestoreRun(context(), this, std::move(spec));
}

void BmrRestoreScreen::confirmCancel() {
  if (!runningJobId_) return;
  QPointer<BmrRestoreScreen> self(this);
  confirmStop(context().presenter, QStringLiteral("Cancel running restore?"),
              QStringLiteral("The restore will stop at the next chunk boundary. The WindowsImageBackup tree under the "
                             "target folder will be incomplete and not bootable until you re-run the restore."),
              QStringLiteral("Cancel restore"), [self](bool yes) {
                if (!self || !yes || !self->runningJobId_) return;
                self->state().cancelRestore(self->setId_);
              });
}

void BmrRestoreScreen::showResult(const BmrRestoreResult& result, const std::optional<QString>& error) {
  result_ = result;
  QVBoxLayout* layout = nullptr;
  resultPanel_ = restorePanel(name("result"), &layout);
  column_->addWidget(resultPanel_);
  if (error) {
    // Raised before anything was written: the failure form with its text.
    layout->addWidget(makeResultBox(QStringLiteral("bmrRestore"), false, QStringLiteral("Reassembly failed"), *error));
  } else if (result.success) {
    layout->addWidget(makeResultBox(QStringLiteral("bmrRestore"), true, QStringLiteral("Recovery image written"),
                                    QStringLiteral("Reassembled to ") + QString::fromStdString(result.targetFolder)));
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
    for (int i = 0; i < 4; ++i) steps->body()->addWidget(stepRow(i + 1, texts[i]));
    auto* summary = restoreLabel(name("summary"), bmrSummaryLine(result), 13, QFont::Normal, AppTheme::muted());
    QFont italic = summary->font();
    italic.setItalic(true);
    summary->setFont(italic);
    steps->body()->addWidget(summary);
    layout->addWidget(steps);
  } else {
    layout->addWidget(makeResultBox(QStringLiteral("bmrRestore"), false,
                                    QStringLiteral("Reassembly completed with errors"), bmrFailedLine(result)));
    if (result.filesSucceeded() > 0) layout->addWidget(restoreLabel(name("partial"), bmrPartialLine(result), 14));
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
  QWidget* first = nullptr;
  if (result.instructionsPath) {
    auto* open = restoreButton(name("openInstructions"), QStringLiteral("Open RESTORE_INSTRUCTIONS.txt"),
                               QStringLiteral("filled"), QStringLiteral("description"));
    connect(open, &QPushButton::clicked, this,
            [this] { (void)openRunLog(context().urls, onThisMachine(result_->instructionsPath.value_or(std::string()))); });
    flow->addWidget(open);
    first = open;
  }
  if (!result.logPath.empty()) {
    auto* log = restoreButton(name("viewLog"), QStringLiteral("View diagnostic log"), {}, QStringLiteral("description"));
    connect(log, &QPushButton::clicked, this, [this] { (void)openRunLog(context().urls, result_->logPath); });
    flow->addWidget(log);
    if (!first) first = log;
  }
  auto* done = restoreButton(name("done"), QStringLiteral("Done"), result.instructionsPath ? QString() : QStringLiteral("filled"));
  connect(done, &QPushButton::clicked, this, [this] { context().presenter.closePage(this); });
  flow->addWidget(done);
  layout->addWidget(buttons);
  drawPanels();
  (first ? first : done)->setFocus();
}

}  // namespace corvane::ui
