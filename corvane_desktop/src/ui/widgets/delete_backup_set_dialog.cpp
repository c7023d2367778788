/*
 * Asks for confirmation before a backup set is deleted and collects which clean-ups go with it.
 * The check boxes and the name field feed one refresh step, which derives the warning, the button
 * text and whether deleting is allowed, so no separate state has to be kept in step. The opening
 * function hands the dialog to the presenter first and only then turns it into a popup that a
 * press outside cancels. Once the dialog is accepted, the choice is read straight from the boxes;
 * any other ending gives an empty optional.
 */
#include "ui/widgets/delete_backup_set_dialog.h"

#include <QtGui/QMouseEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/platform/presenter.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/widgets/tinted_box.h"

namespace corvane::ui {

namespace {

// The content widget is fixed to this width, so the wrapped texts break at a known place and only
// the height of the dialog varies.
constexpr int kContentWidth = 480;

// One row: the box at the leading side with the bold title, the small
// explanation under the title.
QCheckBox* addRow(QVBoxLayout* column, const QString& name, const QString& title, const QString& explanation,
                  const QColor& explanationColour) {
  auto* row = new QWidget;
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  auto* box = new QCheckBox(title);
  box->setObjectName(name);
  box->setFont(AppTheme::font(14, QFont::DemiBold));
  box->setAccessibleName(title);
  box->setAccessibleDescription(explanation);
  layout->addWidget(box);
  // The constructor finds this label again through the box's name plus ".explanation", to restyle
  // it for a set of another device.
  auto* text = named(wrappedLabel(explanation, 12), name + QStringLiteral(".explanation"));
  text->setContentsMargins(26, 0, 0, 0);  // under the title, past the box
  text->setStyleSheet(QStringLiteral("color: %1;").arg(explanationColour.name()));
  layout->addWidget(text);
  column->addWidget(row);
  return box;
}

}  // namespace

QString DeleteBackupSetDialog::mirrorTooltip() {
  return QStringLiteral("This set belongs to another device; its backups and reports stay");
}

// Builds the rows, sets the starting state, then connects the signals. The initial refresh() comes
// last because it touches the warning box, the name field and the delete button, all of which must
// exist by then.
DeleteBackupSetDialog::DeleteBackupSetDialog(const QString& setName, bool ownedByAnotherDevice, QWidget* parent)
    : QDialog(parent), name_(setName) {
  const QString title = QStringLiteral("Delete \"%1\"?").arg(setName);
  setObjectName(QStringLiteral("deleteSet"));
  setWindowTitle(title);
  setAccessibleName(title);
  setStyleSheet(QStringLiteral("QDialog#deleteSet { background: white; border: 1px solid %1; border-radius: 12px; }")
                    .arg(AppTheme::border().name()));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(spacing::xl, spacing::xl, spacing::xl, spacing::l);
  outer->setSpacing(spacing::l);
  // Ties the dialog to its layout's size hint: it grows when the warning box appears, shrinks when
  // it goes, and cannot be resized by hand.
  outer->setSizeConstraint(QLayout::SetFixedSize);

  auto* content = new QWidget;
  content->setFixedWidth(kContentWidth);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing::m);
  auto* heading = named(wrappedLabel(title, 18, QFont::Bold), QStringLiteral("deleteSet.title"));
  column->addWidget(heading);
  column->addWidget(wrappedLabel(
      QStringLiteral("This removes the backup-set record from this machine. Pick what else to clean up:"), 14));

  wipe_ = addRow(column, QStringLiteral("deleteSet.wipe"), QStringLiteral("Also delete uploaded backup data"),
                 QStringLiteral("Removes every chunk + manifest at every destination this set is configured for. "
                                "CANNOT BE UNDONE — you won't be able to restore from this backup afterwards."),
                 AppTheme::error());
  logs_ = addRow(column, QStringLiteral("deleteSet.logs"), QStringLiteral("Also delete diagnostic logs on this machine"),
                 QStringLiteral("Per-run text files saved locally for troubleshooting. Cosmetic; deleting them frees a "
                                "few MB of disk."),
                 AppTheme::muted());
  reports_ = addRow(column, QStringLiteral("deleteSet.reports"), QStringLiteral("Also delete report history (server-side)"),
                    QStringLiteral("Removes every entry in the Reports tab for this set. Off by default to preserve run "
                                   "history for audits."),
                    AppTheme::muted());
  warning_ = new TintedBox(AppTheme::error(), QStringLiteral("warning"));
  warning_->setObjectName(QStringLiteral("deleteSet.warning"));
  warning_->addText(QStringLiteral("Backup data will be permanently deleted from every destination. "
                                   "Restores from this set will no longer be possible."),
                    AppTheme::error());
  auto* prompt = warning_->addText(QStringLiteral("Type \"%1\" to confirm:").arg(setName), AppTheme::ink(), 12);
  confirmName_ = new QLineEdit;
  confirmName_->setObjectName(QStringLiteral("deleteSet.confirmName"));
  confirmName_->setAccessibleName(QStringLiteral("Set name to confirm the wipe"));
  prompt->setBuddy(confirmName_);
  warning_->body()->addWidget(confirmName_);
  column->addWidget(warning_);
  outer->addWidget(content);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(spacing::s);
  buttons->addStretch(1);
  cancel_ = named(pushButton(QStringLiteral("Cancel")), QStringLiteral("deleteSet.cancel"));
  cancel_->setAccessibleName(QStringLiteral("Cancel"));
  buttons->addWidget(cancel_);
  delete_ = named(pushButton(QStringLiteral("Delete")), QStringLiteral("deleteSet.delete"));
  delete_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; }"
                                        " QPushButton:disabled { background: %2; color: %3; }"
                                        " QPushButton:focus { border: 2px solid %4; }")
                             .arg(AppTheme::error().name(), AppTheme::border().name(), AppTheme::muted().name(),
                                  AppTheme::ink().name()));
  buttons->addWidget(delete_);
  outer->addLayout(buttons);

  // Set before the signals are connected, so none of these calls reaches refresh(); the explicit
  // call at the end applies the result.
  wipe_->setChecked(false);
  logs_->setChecked(true);
  reports_->setChecked(false);
  // Both boxes are already unticked here, so disabling them fixes their answers at false. The log
  // box stays usable, since the logs are on this machine.
  if (ownedByAnotherDevice) {
    for (QCheckBox* box : {wipe_, reports_}) {
      box->setEnabled(false);
      box->setToolTip(mirrorTooltip());
      if (auto* text = findChild<QLabel*>(box->objectName() + QStringLiteral(".explanation"))) {
        // Replaces the colour given by addRow(), so the wipe explanation no longer shows in the
        // error colour when it does not apply.
        text->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::muted().name()));
        text->setToolTip(mirrorTooltip());
      }
    }
  }
  setTabOrder(wipe_, logs_);
  setTabOrder(logs_, reports_);
  setTabOrder(reports_, confirmName_);
  setTabOrder(confirmName_, cancel_);
  setTabOrder(cancel_, delete_);

  connect(wipe_, &QCheckBox::toggled, this, [this](bool on) {
    // Ticking the box again then needs the name typed again. clear() emits textChanged only if
    // there was text, so refresh() is still called directly.
    if (!on) confirmName_->clear();
    refresh();
  });
  connect(confirmName_, &QLineEdit::textChanged, this, [this] { refresh(); });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(delete_, &QPushButton::clicked, this, [this] {
    if (delete_->isEnabled()) accept();
  });
  refresh();
  // Focus starts on Cancel, so a stray Space right after opening cancels and does not delete.
  cancel_->setFocus();
}

// Recomputes everything that depends on the wipe box and the typed name; safe to repeat, as it
// only reads the inputs. For a set named "Photos", wipe off enables "Delete"; wipe on keeps the
// button disabled for "photos" or "Photos " and enables it for "Photos".
void DeleteBackupSetDialog::refresh() {
  const bool wipe = wipe_->isChecked();
  warning_->setVisible(wipe);
  delete_->setText(wipe ? QStringLiteral("Delete + wipe data") : QStringLiteral("Delete"));
  delete_->setAccessibleName(delete_->text());
  delete_->setEnabled(!wipe || confirmName_->text() == name_);
}

// Reads the live state of the boxes, so it needs the dialog to be alive; it does not tell whether
// the dialog was accepted.
DeleteBackupSetChoice DeleteBackupSetDialog::choice() const {
  return {.wipeBackupData = wipe_->isChecked(),
          .deleteRunLogs = logs_->isChecked(),
          .deleteReportHistory = reports_->isChecked()};
}

void DeleteBackupSetDialog::cancelOnClickOutside() {
  // A popup hears every press while it is open, also those outside it, and
  // a window-modal dialog hears none of them: so the open dialog becomes a
  // popup centred over its parent.
  QWidget* over = parentWidget() ? parentWidget()->window() : nullptr;
  // Read before the flags change, because setWindowFlags() hides the widget and it must be shown
  // again afterwards.
  const bool wasVisible = isVisible();
  setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
  // The size has to be settled first, since the centring below uses the dialog's own rect.
  adjustSize();
  // Moves the top-left corner so that both centres meet: with the parent's centre at (800, 500)
  // and a dialog of 540 by 300, whose centre is (269, 149), it goes to (531, 351). Without a
  // parent the position is left alone.
  if (over) move(over->mapToGlobal(over->rect().center()) - rect().center());
  if (wasVisible) show();
}

// Before cancelOnClickOutside() the window type is not Popup and presses take the normal path. The
// mask isolates the type from the other flags, such as the frameless hint. Positions are relative
// to the dialog, so a press at (-5, 40) lies outside its rect and rejects.
void DeleteBackupSetDialog::mousePressEvent(QMouseEvent* event) {
  if ((windowFlags() & Qt::WindowType_Mask) == Qt::Popup && !rect().contains(event->position().toPoint())) {
    event->accept();
    reject();
    return;
  }
  QDialog::mousePressEvent(event);
}

void showDeleteBackupSetDialog(Presenter& presenter, const BackupSet& set,
                               std::function<void(std::optional<DeleteBackupSetChoice>)> onAnswer) {
  // Created without a parent, so cancelOnClickOutside() can centre it only if the presenter has
  // given it one.
  auto* dialog = new DeleteBackupSetDialog(QString::fromStdString(set.name()), set.ownedByAnotherDevice());
  QPointer<DeleteBackupSetDialog> guard(dialog);
  presenter.ask(dialog, [guard, onAnswer = std::move(onAnswer)](int result) {
    std::optional<DeleteBackupSetChoice> choice;
    // The choice is copied out while the dialog still exists. A dialog that is already gone counts
    // as no answer, even with an accepted result.
    if (result == QDialog::Accepted && guard) choice = guard->choice();
    if (onAnswer) onAnswer(choice);
  });
  // Must follow ask(), which is what opens the dialog. The guard is tested again because the
  // dialog may have been answered and destroyed before ask() returned.
  if (guard) guard->cancelOnClickOutside();
}

}  // namespace corvane::ui
