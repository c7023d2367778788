/*
 * Builds the common parts of a server restore page and switches between its selection, restoring
 * and result panels. The constructor settles the set's id and name and creates one host, a column
 * or a stack; the helpers then put the page's panels into it. The start button leads to
 * runRestore(), and the run's callbacks in startServerRun() keep runningJobId_ and restoring_
 * current. drawPanels() turns restoring_ and hasResult() into the visible panel, so the panels
 * have to exist before it is called.
 */
#include "ui/screens/server_restore/server_restore_page.h"

#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

#include <chrono>

#include "ui/helpers/restore_point_marks.h"
#include "ui/platform/log_opener.h"
#include "ui/screens/server_restore/server_restore_frame.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/confirm_stop.h"
#include "ui/widgets/tinted_box.h"

namespace corvane::ui {

// The initialiser list moves restorePoint into point_, so the body has to read point_; the
// parameter is moved-from by then.
ServerRestorePage::ServerRestorePage(PageContext& context, const Frame& frame, ManifestInfo restorePoint,
                                     ServerRestoreSeams ports, QWidget* parent)
    : Page(context, frame.objectName, parent), ports_(std::move(ports)), point_(std::move(restorePoint)),
      prefix_(frame.prefix) {
  const bool own = frame.set == SetOf::point;
  // The condition groups as (own || not empty). With pointOrSet, an empty point id and a BackupSet
  // id of "7" give "7"; with SetOf::point the id stays empty. The name is chosen separately, so id
  // and name can come from different sources.
  setId_ = own || !point_.backupSetId.empty() ? point_.backupSetId : point_.backupSet.id();
  setName_ = own || !point_.backupSetName.empty() ? point_.backupSetName : point_.backupSet.name();
  const QString title = frame.titleStart + QString::fromStdString(setName_);
  setWindowTitle(title);
  setAccessibleName(title);
  // Just one of column_ and stack_ is set here; the other stays null, and hostPanel() and
  // drawPanels() tell the modes apart by stack_ alone.
  if (frame.host == PanelHost::column) {
    column_ = addRestoreColumn(this, prefix_);
  } else {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget;
    outer->addWidget(stack_);
  }
}

QString ServerRestorePage::name(const char* suffix) const {
  return prefix_ + QLatin1Char('.') + QString::fromLatin1(suffix);
}

// Hands back two things: the panel through `panel`, which drawPanels() later needs to switch to
// it, and its layout for the caller to fill.
QVBoxLayout* ServerRestorePage::addPanel(const char* suffix, QWidget** panel) {
  QVBoxLayout* layout = nullptr;
  *panel = restorePanel(name(suffix), &layout);
  hostPanel(*panel);
  return layout;
}

void ServerRestorePage::hostPanel(QWidget* panel) {
  if (stack_) stack_->addWidget(panel);
  else column_->addWidget(panel);
}

QVBoxLayout* ServerRestorePage::addHeader(QVBoxLayout* layout, const QString& icon, const QString& line) {
  auto* header = new QFrame;
  header->setObjectName(name("header"));
  header->setProperty("card", true);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(spacing::xl, spacing::l, spacing::xl, spacing::l);
  headerRow->setSpacing(spacing::l);
  headerRow->addWidget(iconLabel(icon, 32, AppTheme::brand()), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(spacing::xs);
  texts->addWidget(restoreLabel(name("setName"), QString::fromStdString(setName_), 18, QFont::Bold));
  texts->addWidget(restoreLabel(name("headerLine"), line, 13, QFont::Normal, AppTheme::muted()));
  headerRow->addLayout(texts, 1);
  layout->addWidget(header);
  addPointNote(layout);
  // Returning the text column lets a page add further lines below the set name and the header
  // line.
  return texts;
}

void ServerRestorePage::addPointNote(QVBoxLayout* layout) {
  TintedBox* note = restorePointNoteBox(name("pointNote"));
  // The clock is read once, when the note is built, so the notice does not change while the page
  // stays open.
  showRestorePointNote(note, restorePointNote(point_, std::chrono::system_clock::now()));
  layout->addWidget(note);
}

// The box is not placed in a layout here; the caller has to add it to its result panel.
TintedBox* ServerRestorePage::lacksNote(const ManifestInfo& point) const {
  TintedBox* note = restorePointNoteBox(name("resultLacks"));
  showRestorePointNote(note, restorePointLacksSentence(point));
  return note;
}

QPushButton* ServerRestorePage::addStartRow(QVBoxLayout* layout, const QString& text, const QString& icon) {
  auto* actions = new QHBoxLayout;
  actions->setSpacing(spacing::s);
  actions->addStretch(1);
  auto* cancel = restoreButton(name("cancel"), QStringLiteral("Cancel"));
  connect(cancel, &QPushButton::clicked, this, [this] { context().presenter.closePage(this); });
  actions->addWidget(cancel);
  // start_ is kept as a member so that drawSelection() can update its state; Cancel is only
  // returned.
  start_ = restoreButton(name("start"), text, QStringLiteral("filled"), icon);
  connect(start_, &QPushButton::clicked, this, [this] { runRestore(); });
  actions->addWidget(start_);
  layout->addLayout(actions);
  return cancel;
}

QVBoxLayout* ServerRestorePage::buildRestoringPanel(const QString& cancelText, QWidget* note) {
  cancelText_ = cancelText;
  QVBoxLayout* layout = addPanel("restoring", &restoringPanel_);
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
  // Widgets appear in the order they are added, so the note has to go in before the cancel button
  // is created below.
  if (note) layout->addWidget(note);
  cancelRestore_ = restoreButton(name("cancelRestore"), QStringLiteral("Cancel restore"), QStringLiteral("danger"),
                                 QStringLiteral("stop"));
  connect(cancelRestore_, &QPushButton::clicked, this, [this] { confirmCancel(); });
  layout->addWidget(cancelRestore_, 0, Qt::AlignHCenter);
  return layout;
}

void ServerRestorePage::hostRestoringPanel(QWidget* panel, const QString& cancelText) {
  cancelText_ = cancelText;
  restoringPanel_ = panel;
  // cancelRestore_ must already point to the page's button, since the click is connected here and
  // not by the page.
  connect(cancelRestore_, &QPushButton::clicked, this, [this] { confirmCancel(); });
  hostPanel(panel);
}

// A result takes precedence over a running restore, and the selection shows when there is neither.
// In a column the result panel may still be null, as it can be built after a run; in a stack it
// must exist once hasResult() is true. The selection is refreshed even while hidden, the restoring
// panel only during a run.
void ServerRestorePage::drawPanels() {
  const bool result = hasResult();
  if (stack_) {
    stack_->setCurrentWidget(result ? resultPanel_ : restoring_ ? restoringPanel_ : selection_);
  } else {
    selection_->setVisible(!result && !restoring_);
    restoringPanel_->setVisible(!result && restoring_);
    if (resultPanel_) resultPanel_->setVisible(result);
  }
  drawSelection();
  if (restoring_) drawRestoring();
  layOutNow(this);
}

void ServerRestorePage::pickTargetFolder(const QString& title, const QString& current,
                                         std::function<void(const QString&)> take) {
  // The page can be closed while the picker is open; the guarded pointer turns null then, and
  // `take`, which may use the page, is not called.
  QPointer<ServerRestorePage> self(this);
  context().presenter.pickFolder(title, current, [self, take = std::move(take)](const QString& path) {
    // Only a null path is dropped as a cancel; an empty but non-null string would still reach
    // `take`.
    if (!self || path.isNull()) return;
    take(path);
  });
}

void ServerRestorePage::confirmCancel() {
  if (!runningJobId_) return;
  QPointer<ServerRestorePage> self(this);
  confirmStop(context().presenter, QStringLiteral("Cancel running restore?"), cancelText_,
              QStringLiteral("Cancel restore"), [self](bool yes) {
                // The run may have ended while the question was open, so the job is checked again
                // after the answer.
                if (!self || !yes || !self->runningJobId_) return;
                // Cancels by set id, the same id startServerRun() puts in the spec. The panels
                // change only when the run reports its end.
                self->state().cancelRestore(self->setId_);
              });
}

QVBoxLayout* ServerRestorePage::addResultPanel() { return addPanel("result", &resultPanel_); }

TintedBox* ServerRestorePage::resultBox(bool success, const QString& title, const QString& line) const {
  return makeResultBox(prefix_, success, title, line);
}

QPushButton* ServerRestorePage::viewLogButton(const std::string& logPath) {
  auto* log = restoreButton(name("viewLog"), QStringLiteral("View diagnostic log"), {}, QStringLiteral("description"));
  // logPath is captured by value because the click comes long after the caller's reference may be
  // gone.
  connect(log, &QPushButton::clicked, this, [this, logPath] { (void)openRunLog(context().urls, logPath); });
  return log;
}

QPushButton* ServerRestorePage::addCloseRow(QVBoxLayout* layout, const std::string& logPath, const char* suffix,
                                            const QString& text) {
  auto* actions = new QHBoxLayout;
  actions->setSpacing(spacing::s);
  actions->addStretch(1);
  if (!logPath.empty()) actions->addWidget(viewLogButton(logPath));
  auto* close = restoreButton(name(suffix), text, QStringLiteral("filled"));
  connect(close, &QPushButton::clicked, this, [this] { context().presenter.closePage(this); });
  actions->addWidget(close);
  layout->addLayout(actions);
  return close;
}

void ServerRestorePage::showCancelledWarning(const QString& text) {
  context().presenter.showMessage(text, MessageKind::warning, std::chrono::seconds(4));
}

}  // namespace corvane::ui
