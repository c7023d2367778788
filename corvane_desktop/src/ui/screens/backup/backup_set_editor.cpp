/*
 * Runs the form that creates or changes a backup set. fields_ is the one draft behind it: input
 * handlers write into it, and redraw() copies it back to the widgets. openNew() and openSet() show
 * the form and ask for the encryption state, save() checks the draft and stores it in the app
 * state, and cancel() resets and hides the form, also after a successful save. Folder sizes are
 * counted on workers, and each answer lands in stats_ and triggers another redraw().
 */
#include "ui/screens/backup/backup_set_editor.h"

#include <QtCore/QPointer>
#include <QtCore/QSignalBlocker>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "services/backup/folder_stats.h"
#include "services/keys/encryption_key_service.h"
#include "ui/helpers/destination_choices.h"
#include "ui/helpers/formats.h"
#include "ui/platform/host_system.h"
#include "ui/screens/backup/destination_row.h"
#include "ui/screens/backup/schedule_section.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/encryption_seams.h"
#include "ui/widgets/page_context.h"
#include "ui/widgets/spinner.h"

namespace corvane::ui {

namespace {

// The folder rows and the total share this helper, so that their sizes are written in the same
// style.
QString sizeText(std::int64_t n) { return formatSize(n, SizeStyle::filesTab); }

constexpr const char* kSelectNote = "Select one or more places to send this backup.";

}  // namespace

BackupSetEditor::BackupSetEditor(PageContext& context, EditorSeams seams, QWidget* parent)
    : QFrame(parent), context_(context), seams_(std::move(seams)) {
  setObjectName(QStringLiteral("backup.editor"));
  setProperty("card", true);
  setAccessibleName(QStringLiteral("Backup set editor"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(spacing::xl, spacing::l + 4, spacing::xl, spacing::l + 4);
  column->setSpacing(spacing::m);

  title_ = named(textLabel(QString(), 18, QFont::Bold), QStringLiteral("editor.title"));
  column->addWidget(title_);

  addNameField(column);
  addDestinations(column);
  addFolders(column);
  addExcludes(column);
  // The section gets a function instead of a date, so every call reads the clock anew and a form
  // left open past midnight gets the new day. seams_.now replaces the system clock when it is set.
  schedule_ = new ScheduleSection(context.presenter, fields_, [this] {
    return (seams_.now ? seams_.now() : QDateTime::currentDateTime()).date();
  });
  // A schedule change needs only the section redrawn, as no other widget of the form shows
  // schedule fields.
  connect(schedule_, &ScheduleSection::changed, this, [this] { schedule_->refresh(); });
  column->addWidget(schedule_);
  addOptions(column);
  column->addLayout(buildButtons());

  setVisible(false);
  // This has to stay last: redraw() touches the title, the save button, the destination rows, the
  // schedule and the check boxes, so all of them must exist by now.
  redraw();
}

void BackupSetEditor::addNameField(QVBoxLayout* column) {
  auto* nameLabel = new QLabel(QStringLiteral("Backup Set Name"));
  nameLabel->setFont(AppTheme::font(12, QFont::DemiBold));
  nameLabel->setProperty("muted", true);
  column->addWidget(nameLabel);
  name_ = new QLineEdit;
  name_->setObjectName(QStringLiteral("editor.name"));
  name_->setPlaceholderText(QStringLiteral("e.g., Documents, Projects, Work Files"));
  name_->setAccessibleName(QStringLiteral("Backup Set Name"));
  nameLabel->setBuddy(name_);
  // textEdited fires for the user's typing and not for setText(), so a redraw() that fills the
  // field does not come back through this handler.
  connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) { fields_.name = text; });
  column->addWidget(name_);
}

// The destinations' rows and the line that sums them up.
void BackupSetEditor::addDestinations(QVBoxLayout* column) {
  column->addWidget(textLabel(QStringLiteral("Destinations"), 15, QFont::DemiBold));
  destinationsNote_ = named(muted(wrappedLabel(QString(), 13)), QStringLiteral("editor.destinationsNote"));
  column->addWidget(destinationsNote_);
  // One row for each kind, in the order of the constant. The handlers write the user's wish into
  // the draft, and redraw() then sets each row from the draft through rows_, so a row missing from
  // rows_ would never be updated.
  for (BackupDestination kind : kAllBackupDestinations) {
    auto* row = new DestinationRow(kind);
    connect(row, &DestinationRow::toggleWanted, this, [this, kind](bool wanted) { toggle(kind, wanted); });
    connect(row, &DestinationRow::pathEdited, this, [this, kind](const QString& text) { typePath(kind, text); });
    connect(row, &DestinationRow::browseClicked, this, [this, kind] { browse(kind); });
    column->addWidget(row);
    rows_.push_back(row);
  }
  summary_ = named(muted(wrappedLabel(QString(), 13)), QStringLiteral("editor.destinationsSummary"));
  summary_->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::ink().name()));
  column->addWidget(summary_);
}

// The folders, "Add Folder" and the totals.
void BackupSetEditor::addFolders(QVBoxLayout* column) {
  column->addWidget(textLabel(QStringLiteral("Folders to Back Up"), 15, QFont::DemiBold));
  auto* folders = new QWidget;
  folders->setObjectName(QStringLiteral("editor.folders"));
  // The folder rows have a container of their own, so drawFolders() can empty this layout without
  // touching the rest of the column.
  foldersLayout_ = new QVBoxLayout(folders);
  foldersLayout_->setContentsMargins(0, 0, 0, 0);
  foldersLayout_->setSpacing(spacing::xs);
  column->addWidget(folders);
  auto* add = named(
      withIcon(pushButton(QStringLiteral("Add Folder")), QStringLiteral("create_new_folder"), 16, AppTheme::ink()),
      QStringLiteral("editor.addFolder"));
  connect(add, &QPushButton::clicked, this, [this] { addFolder(); });
  column->addWidget(add, 0, Qt::AlignLeft);
  totals_ = named(muted(wrappedLabel(QString(), 13)), QStringLiteral("editor.totals"));
  column->addWidget(totals_);
}

void BackupSetEditor::addExcludes(QVBoxLayout* column) {
  auto* excludeLabel = new QLabel(QStringLiteral("Exclude Patterns (comma-separated)"));
  excludeLabel->setFont(AppTheme::font(12, QFont::DemiBold));
  excludeLabel->setProperty("muted", true);
  column->addWidget(excludeLabel);
  excludes_ = new QPlainTextEdit;
  excludes_->setObjectName(QStringLiteral("editor.excludes"));
  excludes_->setPlaceholderText(QStringLiteral("node_modules, .git, *.tmp"));
  excludes_->setAccessibleName(QStringLiteral("Exclude Patterns (comma-separated)"));
  // A plain text edit would otherwise insert a tab character, and a keyboard user could not leave
  // the field with Tab.
  excludes_->setTabChangesFocus(true);
  // Two lines of text plus 18 pixels: a line spacing of 16 gives a height of 50.
  excludes_->setFixedHeight(excludes_->fontMetrics().lineSpacing() * 2 + 18);
  excludeLabel->setBuddy(excludes_);
  // This signal also fires when code sets the text, unlike textEdited of the name field, so
  // redraw() blocks it while it fills the box.
  connect(excludes_, &QPlainTextEdit::textChanged, this, [this] { fields_.excludes = excludes_->toPlainText(); });
  column->addWidget(excludes_);
}

// The CDP and VSS options, each with its note.
void BackupSetEditor::addOptions(QVBoxLayout* column) {
  // Builds one check box with its note. box refers to the member pointer, so the call fills cdp_
  // or vss_, and field selects the flag in the draft that the box writes. The note is returned so
  // that the caller can hide it together with its box.
  auto option = [&](QCheckBox*& box, const QString& text, const QString& note, const QString& name,
                    const QString& tooltip, bool EditorFields::*field) -> QLabel* {
    box = new QCheckBox(text);
    box->setObjectName(name);
    box->setToolTip(tooltip);
    // clicked comes from the user only; the setChecked() calls in redraw() do not trigger it.
    // field is captured by value because the handler outlives this method.
    connect(box, &QCheckBox::clicked, this, [this, field](bool on) { fields_.*field = on; });
    column->addWidget(box);
    auto* line = named(muted(wrappedLabel(QString(), 12)), name + QStringLiteral(".note"));
    line->setText(note);
    line->setContentsMargins(spacing::xl, 0, 0, 0);
    column->addWidget(line);
    return line;
  };
  option(cdp_, QStringLiteral("Continuous Data Protection (CDP)"),
         QStringLiteral("Capture file changes in real-time between scheduled backups"), QStringLiteral("editor.cdp"),
         QStringLiteral("No effect yet: nothing watches files or starts backups from this option."),
         &EditorFields::cdp);
  QLabel* vssNote = option(vss_, QStringLiteral("Open File Backup (VSS)"),
                           QStringLiteral("Back up files that are currently in use (Outlook, databases, etc.)"),
                           QStringLiteral("editor.vss"),
                           QStringLiteral("No effect yet: file backups read files directly, without a shadow copy."),
                           &EditorFields::vss);
  // Without shadow copies on this system the option is not offered; the set
  // keeps the flag it has.
  if (!hasShadowCopies(thisHostSystem())) {
    // The box is hidden and not left out, because redraw() still calls setChecked() on vss_.
    vss_->hide();
    vssNote->hide();
  }
}

QHBoxLayout* BackupSetEditor::buildButtons() {
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = named(pushButton(QStringLiteral("Cancel")), QStringLiteral("editor.cancel"));
  // this-> is required, as the local button named cancel hides the method of the same name.
  connect(cancel, &QPushButton::clicked, this, [this] { this->cancel(); });
  buttons->addWidget(cancel);
  // Created without a text; redraw() writes "Create Backup Set" or "Save Changes", depending on
  // whether the draft has an editedSetId.
  save_ = named(pushButton(QString(), QStringLiteral("filled")), QStringLiteral("editor.save"));
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  buttons->addWidget(save_);
  return buttons;
}

// Returns a reference, so an environment supplied through seams_ must live as long as the editor
// uses it.
const SyncFolderEnvironment& BackupSetEditor::env() const {
  return seams_.env ? *seams_.env : machineSyncFolderEnvironment();
}

// Does not reset fields_, but opens with the draft that construction or the last cancel() left. A
// form that is open on a stored set must be cancelled first, or its editedSetId would remain and
// save() would update that set instead of adding one.
void BackupSetEditor::openNew() {
  editedType_ = "file";
  open_ = true;
  setVisible(true);
  redraw();
  checkEncryption();
  emit openChanged(true);
  name_->setFocus(Qt::OtherFocusReason);
}

void BackupSetEditor::openSet(const BackupSet& set) {
  // The current draft goes in along with the set, so editorFieldsFor() builds the new draft from
  // both.
  fields_ = editorFieldsFor(set, fields_);
  // Kept beside the draft because save() passes it to editorRefusal(); openNew() and cancel() put
  // it back to "file".
  editedType_ = set.backupType();
  open_ = true;
  setVisible(true);
  redraw();
  checkEncryption();
  // Starts a count for each folder of the set. Folders whose size is known from an earlier opening
  // are skipped inside computeStats() and show their numbers at once.
  for (const auto& path : fields_.includePaths) computeStats(path);
  emit openChanged(true);
  name_->setFocus(Qt::OtherFocusReason);
}

// Closes the form and replaces the draft. stats_ is left alone, so counts already made serve the
// next opening, and counts still running may finish while the form is hidden.
void BackupSetEditor::cancel() {
  fields_ = closedEditorFields(fields_);
  editedType_ = "file";
  open_ = false;
  setVisible(false);
  redraw();
  emit openChanged(false);
}

void BackupSetEditor::checkEncryption() {
  auto probe = seams_.encryptionConfigured;
  if (!probe) {
    // services is captured by value, since the probe runs through the bridge after this method has
    // returned.
    const EncryptionSeams services = encryptionSeamsOf(context_);
    probe = [services] { return services.keyService().isConfigured(); };
  }
  // The answer comes later. Until then encrypted_ keeps its previous value, so a reopened form
  // first shows the last known state and corrects itself on the redraw.
  context_.bridge.callFor<bool>(probe, this, [this](bool configured) {
    encrypted_ = configured;
    redraw();
  });
}

// Brings all widgets in line with fields_. Handlers that change more than their own widget call it
// after writing to the draft, so it must be cheap to repeat and must not disturb what the user is
// typing.
void BackupSetEditor::redraw() {
  title_->setText(fields_.editedSetId ? QStringLiteral("Edit Backup Set") : QStringLiteral("Create Backup Set"));
  save_->setText(fields_.editedSetId ? QStringLiteral("Save Changes") : QStringLiteral("Create Backup Set"));
  // A folder count or the encryption answer can cause a redraw while the user types. Setting an
  // equal text again would move the cursor to the end, so the field is written only when it
  // differs.
  if (name_->text() != fields_.name) name_->setText(fields_.name);
  // The note says what a run will do with this key state, not what it might.
  QString note = QString::fromLatin1(kSelectNote);
  // Two separate tests instead of an else: before the first answer encrypted_ is neither true nor
  // false, and the note then makes no statement about encryption.
  if (encrypted_ == true) note += QStringLiteral(" Files are encrypted and uploaded to each in parallel.");
  if (encrypted_ == false)
    note += QStringLiteral(" Files are uploaded unencrypted; set up encryption under Settings → Security");
  destinationsNote_->setText(note);
  for (DestinationRow* row : rows_) {
    // find() and not operator[], so that drawing adds no empty entries to the draft. A kind
    // without an entry shows an empty path.
    auto it = fields_.pathFields.find(row->kind());
    row->show(holdsKind(fields_.destinations, row->kind()), it == fields_.pathFields.end() ? QString() : it->second);
  }
  summary_->setText(QStringLiteral("Backups will be written to: ") + destinationsSummaryLine(fields_.destinations));
  drawFolders();
  if (excludes_->toPlainText() != fields_.excludes) {
    // setPlainText() emits textChanged, whose handler would write back into fields_ in the middle
    // of the redraw. The blocker ends with this scope, so later typing is reported again.
    const QSignalBlocker block(excludes_);
    excludes_->setPlainText(fields_.excludes);
  }
  schedule_->refresh();
  cdp_->setChecked(fields_.cdp);
  vss_->setChecked(fields_.vss);
}

// Works in two steps: the rows are rebuilt only when the list of paths differs from the one last
// drawn, while the sizes are refreshed on every call. When the count for one of three folders
// arrives, the three rows stay and just that row swaps its spinner for numbers.
void BackupSetEditor::drawFolders() {
  if (drawnFolders_ != fields_.includePaths) {
    while (QLayoutItem* item = foldersLayout_->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    // The map still points to the rows deleted above, so it is emptied before the new ones go in.
    folderRows_.clear();
    for (const auto& path : fields_.includePaths) {
      auto* row = new QFrame;
      row->setObjectName(QStringLiteral("editor.folder"));
      // The name contains a dot, which in a style sheet starts a class selector, so it is escaped.
      // The rule names the object because QLabel is a QFrame too, and a plain QFrame rule would
      // also paint the labels inside the row.
      row->setStyleSheet(QStringLiteral("QFrame#editor\\.folder { background: %1; border-radius: 8px; }")
                             .arg(AppTheme::surface().name()));
      auto* layout = new QHBoxLayout(row);
      layout->setContentsMargins(spacing::m, spacing::xs + 2, spacing::xs, spacing::xs + 2);
      layout->setSpacing(spacing::s);
      layout->addWidget(iconLabel(QStringLiteral("folder"), 18, AppTheme::brand()));
      auto* label = new ElidedLabel(QString::fromStdString(path));
      label->setObjectName(QStringLiteral("editor.folder.path"));
      label->setMinimumWidth(0);
      // With the Ignored policy a long path does not widen the form; the label takes whatever
      // width the other parts of the row leave.
      label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
      layout->addWidget(label, 1);
      auto* spinner = new Spinner(context_.bridge, AppTheme::brand(), 14);
      spinner->setObjectName(QStringLiteral("editor.folder.spinner"));
      layout->addWidget(spinner);
      auto* stats = new QLabel;
      stats->setObjectName(QStringLiteral("editor.folder.stats"));
      stats->setTextFormat(Qt::PlainText);
      stats->setProperty("muted", true);
      layout->addWidget(stats);
      auto* remove = new QToolButton;
      remove->setObjectName(QStringLiteral("editor.folder.remove"));
      remove->setAutoRaise(true);
      remove->setIcon(QIcon(iconPixmap(QStringLiteral("close"), 16, AppTheme::muted())));
      remove->setAccessibleName(QStringLiteral("Remove ") + QString::fromStdString(path));
      remove->setToolTip(QStringLiteral("Remove"));
      // path is copied into the handler, as the loop variable belongs to a list that changes with
      // every added or removed folder.
      connect(remove, &QToolButton::clicked, this, [this, path] {
        std::erase(fields_.includePaths, path);
        stats_.erase(path);
        redraw();
      });
      layout->addWidget(remove);
      foldersLayout_->addWidget(row);
      folderRows_[path] = row;
    }
    // Remembered only after the rebuild; without it every redraw would recreate the rows and
    // restart their spinners.
    drawnFolders_ = fields_.includePaths;
  }
  for (const auto& [path, row] : folderRows_) {
    auto it = stats_.find(path);
    auto* stats = row->findChild<QLabel*>(QStringLiteral("editor.folder.stats"));
    // A missing entry in stats_ means the folder is still being counted, so the spinner and the
    // numbers are never visible together.
    row->findChild<Spinner*>(QStringLiteral("editor.folder.spinner"))->setVisible(it == stats_.end());
    stats->setVisible(it != stats_.end());
    if (it != stats_.end()) stats->setText(QStringLiteral("%1 · %2 files").arg(sizeText(it->second.bytes)).arg(it->second.files));
  }
  totals_->setVisible(!fields_.includePaths.empty());
  // computing_ covers every count under way, so the total appears only when the last one has
  // finished and no partial sum is shown.
  if (computing_ > 0) {
    totals_->setText(QStringLiteral("Calculating total size..."));
  } else {
    const FolderCount total = totalStats(fields_.includePaths, stats_);
    totals_->setText(QStringLiteral("Estimated total: %1 · %2 files").arg(sizeText(total.bytes)).arg(total.files));
  }
}

void BackupSetEditor::toggle(BackupDestination kind, bool wanted) {
  // A copy and not a reference, because toggleDestination() works out a new text that is then
  // assigned to this same entry.
  const QString field = fields_.pathFields[kind];  // made empty on first use, then kept
  DestinationToggle t = toggleDestination(fields_.destinations, kind, wanted, field, env());
  fields_.destinations = std::move(t.destinations);
  fields_.pathFields[kind] = t.pathField;
  // The row is set from the resulting draft and not from the press: if the new list does not hold
  // this kind, the row goes back to off.
  redraw();
}

// Serves typing and the folder picker alike. The text is kept in pathFields as well as applied to
// the destinations, because redraw() fills the row's path from pathFields.
void BackupSetEditor::typePath(BackupDestination kind, const QString& text) {
  fields_.pathFields[kind] = text;
  fields_.destinations = updateDestinationPath(fields_.destinations, kind, text);
  redraw();
}

void BackupSetEditor::browse(BackupDestination kind) {
  const QString start = fields_.pathFields[kind];
  // The picker answers through a callback, and the editor may be gone by then; the QPointer turns
  // null in that case and the answer is dropped. An empty folder leaves the draft as it was.
  QPointer<BackupSetEditor> self(this);
  context_.presenter.pickFolder(destinationRowTexts(kind).pickerTitle, start, [self, kind](const QString& folder) {
    if (!self || folder.isEmpty()) return;
    self->typePath(kind, folder);
  });
}

void BackupSetEditor::addFolder() {
  QPointer<BackupSetEditor> self(this);
  context_.presenter.pickFolder(QStringLiteral("Select folder to back up"), QString(), [self](const QString& folder) {
    if (!self || folder.isEmpty()) return;
    const std::string path = folder.toStdString();
    auto& paths = self->fields_.includePaths;
    // A path may stand in the list only once, since folderRows_ and stats_ are keyed by it and a
    // second entry would share the first one's row pointer and size. The comparison is on the
    // exact text.
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) return;
    paths.push_back(path);
    // Called before redraw() so that computing_ is already raised and the totals line reads
    // "Calculating total size..." at once.
    self->computeStats(path);
    self->redraw();
  });
}

void BackupSetEditor::computeStats(const std::string& path) {
  // Skips a folder that has a result or is being counted. The second test matters when a folder is
  // removed and added again during its count: the running count then serves the new entry.
  if (stats_.count(path) || std::find(counting_.begin(), counting_.end(), path) != counting_.end()) return;
  // counting_ and computing_ change together, here and in the completion handler. A change to one
  // without the other would leave the totals line stuck or let a folder be walked twice.
  counting_.push_back(path);
  ++computing_;
  // Copied out of seams_ because the worker's function does not capture the editor, which may be
  // destroyed while the walk is still running.
  auto count = seams_.folderStats;
  // The worker writes this object and the completion handler reads it. Both lambdas share
  // ownership, so it lives until the later of them is done.
  auto result = std::make_shared<FolderCount>();
  // The walk of a large tree takes long: it runs on a worker, and its
  // answer reaches the editor only while the editor lives.
  context_.bridge.call(
      [count, path, result] {
        if (count) {
          *result = count(path);
          return;
        }
        const auto [bytes, files] = FolderStats::compute(path);
        *result = FolderCount{bytes, files};
      },
      this,
      [this, path, result](std::exception_ptr error) {
        std::erase(counting_, path);
        --computing_;
        // Errors are not reported: a folder that cannot be read counts as what was read.
        if (!error) stats_[path] = *result;
        // An entry is stored after a failure as well: without one, drawFolders() would show the
        // spinner for this folder forever. It is an empty FolderCount, as *result is assigned only
        // when a count has completed.
        if (error) stats_[path] = FolderCount{};
        redraw();
      });
}

void BackupSetEditor::save() {
  // Checked before anything is stored. A refusal shows its reason and leaves the form open with
  // the draft untouched.
  if (auto refusal = editorRefusal(fields_, editedType_)) {
    context_.presenter.showMessage(*refusal, MessageKind::error);
    return;
  }
  const FolderCount totals = totalStats(fields_.includePaths, stats_);
  AppState& state = context_.bridge.state();
  const QString name = fields_.name.trimmed();
  // An exception from building or storing the set ends in a message and a return, so the user
  // keeps the draft and can try again.
  try {
    if (!fields_.editedSetId) {
      // The clock's milliseconds are the starting value for the new set's id, taken from the same
      // seam that gives the schedule its date.
      const QDateTime now = seams_.now ? seams_.now() : QDateTime::currentDateTime();
      // The state steps the id past any stored set's, as every creator does.
      state.addBackupSet(newSetFrom(fields_, state.newBackupSetId(now.toMSecsSinceEpoch()), totals));
      context_.presenter.showMessage(QStringLiteral("Backup set \"%1\" created successfully").arg(name),
                                     MessageKind::success);
    } else {
      const BackupSet* stored = nullptr;
      // The set is looked up again at the time of saving, since it may have been removed while the
      // form was open. editedSetFrom() then builds on the set as stored now, not as it was on
      // opening.
      for (const BackupSet& s : state.backupSets())
        if (s.id() == *fields_.editedSetId) stored = &s;
      if (!stored) {
        context_.presenter.showMessage(
            QStringLiteral("Could not save: the backup set is no longer on this device"), MessageKind::error);
        return;
      }
      state.updateBackupSet(editedSetFrom(*stored, fields_, totals));
      context_.presenter.showMessage(QStringLiteral("Backup set \"%1\" updated").arg(name), MessageKind::success);
    }
  } catch (const std::exception& e) {
    context_.presenter.showMessage(QStringLiteral("Could not save: ") + QString::fromStdString(e.what()),
                                   MessageKind::error);
    return;
  }
  // Reached only after the state has accepted the set, as each failure above returns earlier.
  // cancel() clears the draft, hides the form and reports openChanged(false).
  cancel();
}

}  // namespace corvane::ui
