/*
 * Builds and fills the two cards that show a file restore while it runs and after it ends.
 * RestoringView stacks a waiting page and a figures page: reset turns to the first, and
 * setProgress writes one record into the labels and turns to the second. CompletionView has a
 * single layout whose marks, texts and boxes setResult fills or hides, so it has nothing to tell
 * until that call. Neither view touches the restore itself; their buttons only emit signals for
 * the owner to act on.
 */
#include "ui/screens/restore/restore_progress_views.h"

#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "ui/helpers/restore_point_marks.h"
#include "ui/screens/restore/restore_texts.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/tinted_box.h"
#include "ui/theme/formatting.h"

namespace corvane::ui {

namespace {

// A red outlined button with a stop icon.
QPushButton* stopButton(const QString& name, const QString& text) {
  auto* button = new QPushButton(text);
  button->setObjectName(name);
  button->setAccessibleName(text);
  button->setProperty("danger", true);
  // In a QDialog an auto-default button can become the one that Enter presses, which must not
  // happen to a button that stops work.
  button->setAutoDefault(false);
  button->setIcon(QIcon(iconPixmap(QStringLiteral("stop"), 18, AppTheme::error())));
  button->setStyleSheet(QStringLiteral("QPushButton { border-color: %1; }").arg(AppTheme::error().name()));
  return button;
}

QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::border().name()));
  return line;
}

}  // namespace

// Both views word their sizes through this one function, so the running figure and the final
// summary read alike.
QString restoreSizeText(std::int64_t bytes) { return _formatBytes(bytes); }

RestoringView::RestoringView(AppStateBridge& bridge, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("restore.restoring"));
  setProperty("card", true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(spacing::xl, spacing::xl, spacing::xl, spacing::xl);
  stack_ = new QStackedWidget;
  column->addWidget(stack_);
  column->addStretch(1);

  // Before the first progress record.
  auto* preparing = new QWidget;
  auto* prepColumn = new QVBoxLayout(preparing);
  prepColumn->setContentsMargins(0, spacing::xl, 0, spacing::xl);
  prepColumn->setSpacing(spacing::l);
  prepColumn->addWidget(new Spinner(bridge, AppTheme::brand(), 40), 0, Qt::AlignHCenter);
  auto* prepText = named(textLabel(QString(), 15, QFont::DemiBold), QStringLiteral("restore.preparing"));
  prepText->setText(QStringLiteral("Preparing restore..."));
  prepColumn->addWidget(prepText, 0, Qt::AlignHCenter);
  auto* cancel = stopButton(QStringLiteral("restore.cancel"), QStringLiteral("Cancel"));
  // Both pages' buttons emit the same signal, so the owner handles a cancel the same way before
  // and after the first progress record.
  connect(cancel, &QPushButton::clicked, this, &RestoringView::cancelRequested);
  prepColumn->addWidget(cancel, 0, Qt::AlignHCenter);
  // The order of the addWidget calls fixes the page numbers: this page is 0 and the running page
  // below is 1, and reset and setProgress select them by those numbers.
  stack_->addWidget(preparing);

  // With a progress record.
  auto* running = new QWidget;
  auto* runColumn = new QVBoxLayout(running);
  runColumn->setContentsMargins(0, 0, 0, 0);
  runColumn->setSpacing(spacing::m);
  auto* head = new QHBoxLayout;
  head->setSpacing(spacing::s);
  head->addWidget(new Spinner(bridge, AppTheme::brand(), 18));
  auto* title = named(textLabel(QString(), 17, QFont::DemiBold), QStringLiteral("restore.restoringTitle"));
  title->setText(QStringLiteral("Restoring files..."));
  head->addWidget(title, 1);
  percent_ = named(textLabel(QString(), 17, QFont::Bold), QStringLiteral("restore.percent"));
  percent_->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::brand().name()));
  head->addWidget(percent_);
  runColumn->addLayout(head);
  bar_ = new QProgressBar;
  bar_->setObjectName(QStringLiteral("restore.bar"));
  // A thousand steps let the bar move by tenths of a percent, finer than the whole percentage
  // shown beside it.
  bar_->setRange(0, 1000);
  bar_->setTextVisible(false);
  bar_->setFixedHeight(8);
  runColumn->addWidget(bar_);
  file_ = new ElidedLabel;
  file_->setObjectName(QStringLiteral("restore.currentFile"));
  file_->setColor(AppTheme::muted());
  file_->setFont(AppTheme::font(13));
  file_->setMinimumWidth(0);
  // The Ignored policy keeps the label's size hint out of the layout, so a long path takes the
  // width there is instead of widening the card.
  file_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  runColumn->addWidget(file_);
  runColumn->addWidget(divider());
  auto* figures = new QHBoxLayout;
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(spacing::xl);
  grid->setVerticalSpacing(spacing::s);
  // Adds one caption with its value below to the grid and returns the value label, which
  // setProgress later fills. The caption's object name is the value's plus "Label", as in
  // "restore.metric.eta" and "restore.metric.etaLabel". The value takes the caption as its
  // accessible name because a bare figure does not say what it measures.
  auto figure = [&](int row, int col, const QString& label, const QString& name) {
    auto* caption = named(textLabel(QString(), 12), name + QStringLiteral("Label"));
    caption->setText(label);
    caption->setProperty("muted", true);
    auto* value = named(textLabel(QString(), 14, QFont::DemiBold), name);
    value->setAccessibleName(label);
    auto* cell = new QVBoxLayout;
    cell->setSpacing(2);
    cell->addWidget(caption);
    cell->addWidget(value);
    grid->addLayout(cell, row, col);
    return value;
  };
  eta_ = figure(0, 0, QStringLiteral("Estimated Time Left"), QStringLiteral("restore.metric.eta"));
  restored_ = figure(0, 1, QStringLiteral("Restored"), QStringLiteral("restore.metric.restored"));
  elapsed_ = figure(1, 0, QStringLiteral("Elapsed Time"), QStringLiteral("restore.metric.elapsed"));
  rate_ = figure(1, 1, QStringLiteral("Transfer Rate"), QStringLiteral("restore.metric.rate"));
  figures->addLayout(grid);
  // The stretch takes the spare width, which keeps the figures at the left and the cancel button
  // at the right edge.
  figures->addStretch(1);
  auto* cancelRestore = stopButton(QStringLiteral("restore.cancelRestore"), QStringLiteral("Cancel restore"));
  connect(cancelRestore, &QPushButton::clicked, this, &RestoringView::cancelRequested);
  figures->addWidget(cancelRestore, 0, Qt::AlignBottom);
  runColumn->addLayout(figures);
  stack_->addWidget(running);
}

// Only the page changes here. The labels keep the figures of the last record, which stay hidden
// until setProgress overwrites them.
void RestoringView::reset() { stack_->setCurrentIndex(0); }

void RestoringView::setProgress(const RestoreProgress& p) {
  const int percent = restorePercent(p.bytesDone, p.totalBytes);
  percent_->setText(QStringLiteral("%1%").arg(percent));
  // A total below 1 byte gives 0, which avoids dividing by zero when the total is not known or
  // nothing is to be restored.
  const double fraction = p.totalBytes < 1 ? 0.0 : static_cast<double>(p.bytesDone) / static_cast<double>(p.totalBytes);
  // The clamp keeps a count beyond the total from leaving the bar's range. 1 of 3 bytes gives 333
  // of 1000, the rest being cut off, and 300 of 200 bytes gives 1000.
  bar_->setValue(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000));
  // The bar draws no text of its own, so the percentage is put in its accessible name, renewed
  // with each record.
  bar_->setAccessibleName(QStringLiteral("Restored %1%").arg(percent));
  file_->setText(QString::fromStdString(p.currentFile));
  eta_->setText(formatDuration(p.etaMs));
  restored_->setText(QStringLiteral("%1 (%2)").arg(restoreSizeText(p.bytesDone), countText(p.filesDone, "file", "files")));
  elapsed_->setText(formatDuration(p.elapsedMs));
  rate_->setText(formatRate(p.speed));
  // The page turns last, after all labels hold this record, so figures left from an earlier
  // restore do not show.
  stack_->setCurrentIndex(1);
}

CompletionView::CompletionView(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("restore.complete"));
  setProperty("card", true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(spacing::xl, spacing::xl, spacing::xl, spacing::xl);
  column->setSpacing(spacing::m);
  mark_ = new QLabel;
  mark_->setObjectName(QStringLiteral("restore.complete.mark"));
  column->addWidget(mark_, 0, Qt::AlignHCenter);
  title_ = named(textLabel(QString(), 22, QFont::Bold), QStringLiteral("restore.complete.title"));
  column->addWidget(title_, 0, Qt::AlignHCenter);
  summary_ = named(textLabel(QString(), 14), QStringLiteral("restore.complete.summary"));
  column->addWidget(summary_, 0, Qt::AlignHCenter);
  savedTo_ = named(textLabel(QString(), 13), QStringLiteral("restore.complete.savedTo"));
  savedTo_->setProperty("muted", true);
  savedTo_->setWordWrap(true);
  savedTo_->setAlignment(Qt::AlignHCenter);
  // Selectable text lets the user copy the path; the error text below is selectable for the same
  // reason.
  savedTo_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(savedTo_);
  lacks_ = restorePointNoteBox(QStringLiteral("restore.complete.lacks"));
  column->addWidget(lacks_);
  errors_ = new TintedBox(AppTheme::error(), QStringLiteral("error_outline"));
  errors_->setObjectName(QStringLiteral("restore.complete.errors"));
  errorText_ = errors_->addText(QString(), AppTheme::error());
  errorText_->setObjectName(QStringLiteral("restore.complete.errorText"));
  errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(errors_);
  auto* done = new QPushButton(QStringLiteral("Done"));
  done->setObjectName(QStringLiteral("restore.done"));
  done->setAccessibleName(QStringLiteral("Done"));
  done->setProperty("filled", true);
  done->setMinimumWidth(140);
  connect(done, &QPushButton::clicked, this, &CompletionView::doneRequested);
  column->addSpacing(spacing::s);
  column->addWidget(done, 0, Qt::AlignHCenter);
  column->addStretch(1);
}

// Writes every part on each call, including the visibility of the optional ones, so a view used
// for a second result keeps nothing of the first. Three outcomes are told apart: success with
// empty `lacks`, success with something lacking, and failure, which outranks `lacks` when choosing
// the mark.
void CompletionView::setResult(const FileRestoreResult& result, const QString& lacks) {
  const bool ok = result.success;
  // Every file the point holds came back, but the point lacks what its
  // backup could not store: a warning, not the check (restore run's "⚠").
  const bool whole = ok && lacks.isEmpty();
  mark_->setPixmap(iconPixmap(whole ? QStringLiteral("check_circle") : ok ? QStringLiteral("warning") : QStringLiteral("error"),
                              72, whole ? AppTheme::success() : ok ? AppTheme::warning() : AppTheme::error()));
  mark_->setAccessibleName(whole ? QStringLiteral("Succeeded")
                           : ok  ? QStringLiteral("Succeeded; the restore point lacks items")
                                 : QStringLiteral("Finished with errors"));
  // The title follows success alone: a restore whose point lacks items still reads "Restore
  // Complete!", and the mark and the note carry the warning.
  title_->setText(ok ? QStringLiteral("Restore Complete!") : QStringLiteral("Restore Finished with Errors"));
  summary_->setText(QStringLiteral("%1 restored (%2)")
                        .arg(countText(result.filesRestored, "file", "files"), restoreSizeText(result.bytesRestored)));
  savedTo_->setVisible(!result.targetPath.empty());
  savedTo_->setText(QStringLiteral("Saved to: ") + QString::fromStdString(result.targetPath));
  // The note is passed on whatever the outcome, so a failed restore can show both what the point
  // lacked and its own errors.
  showRestorePointNote(lacks_, lacks);
  errors_->setVisible(!result.errors.empty());
  errorText_->setText(restoreErrorLines(result.errors).join(QLatin1Char('\n')));
  // This reads the label back, so it has to come after the text is set.
  errors_->setAccessibleName(errorText_->text());
}

}  // namespace corvane::ui
