/*
 * Shows one tile per allowed destination kind, with a path field where the kind takes one, and a
 * numbered panel of where backups will go. A user's action does not change value_ here: ticking,
 * typing and browsing build a new value and pass it to onChanged. The new value takes effect when
 * setValue() is called with it, which redraws tiles and panel. setValue() does not call onChanged,
 * so the two cannot loop by themselves.
 */
#include "ui/wizard/wizard_destination_step.h"

#include <QtCore/QPointer>
#include <QtCore/QSignalBlocker>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/platform/presenter.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/wizard/wizard_tile.h"

namespace corvane::ui {

namespace {

QString kindId(BackupDestination kind) { return QString::fromStdString(destinationStoredId(kind)); }
QString kindLabel(BackupDestination kind) { return QString::fromStdString(destinationLabel(kind)); }

}  // namespace

WizardPathTexts wizardPathTexts(BackupDestination kind, HostSystem system) {
  switch (kind) {
    case BackupDestination::localPc: return {QStringLiteral("Local folder path"), {}};
    case BackupDestination::networkPc:
      if (system != HostSystem::windows) {
        // No UNC paths here: a share is written where the system mounted it.
        return {QStringLiteral("Network share (its mounted folder)"), QStringLiteral("/mnt/backup")};
      }
      return {QStringLiteral("Network share path"), QStringLiteral("\\\\server\\share\\backups")};
    case BackupDestination::googleDrive: return {QStringLiteral("Folder inside Google Drive"), {}};
    case BackupDestination::oneDrive: return {QStringLiteral("Folder inside OneDrive"), {}};
    default: return {QStringLiteral("Object-store path (managed via cloud config)"), {}};
  }
}

// Whether a folder was detected is judged only by the field being non-empty, so a path typed by
// hand reads as detected too. On Windows any kind but Google Drive gets the OneDrive wording, so
// the hint fits only those two kinds.
QString wizardSyncHint(BackupDestination kind, const QString& fieldText, HostSystem system) {
  if (system != HostSystem::windows) {
    // Neither Google nor Microsoft offers a sync client for Linux.
    if (!fieldText.isEmpty())
      return QStringLiteral("Local sync folder detected. Backups land in this folder and your sync tool uploads them "
                            "to %1 in the background.")
          .arg(kindLabel(kind));
    return QStringLiteral("No local %1 folder was detected. %1 has no official client for Linux: click Browse and "
                          "choose the folder a sync tool (such as rclone) keeps in step with it.")
        .arg(kindLabel(kind));
  }
  const QString client = kind == BackupDestination::googleDrive ? QStringLiteral("Google Drive for desktop")
                                                                : QStringLiteral("OneDrive sync client");
  if (!fieldText.isEmpty())
    return QStringLiteral("Local sync folder detected. Backups land in this folder and the %1 uploads them in the "
                          "background.")
        .arg(client);
  return QStringLiteral("No local %1 folder was detected. Install the official client and sign in, then click Browse.")
      .arg(client);
}

WizardDestinationStep::WizardDestinationStep(Presenter& presenter, std::vector<BackupDestination> allowed,
                                             const SyncFolderEnvironment& env, QWidget* parent)
    : QWidget(parent), presenter_(presenter), env_(env) {
  setObjectName(QStringLiteral("wizard.destinations"));
  // An empty list means no restriction, not no tiles.
  if (allowed.empty()) allowed.assign(std::begin(kAllBackupDestinations), std::end(kAllBackupDestinations));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing::m);
  tilesLayout_ = new QVBoxLayout;
  tilesLayout_->setSpacing(spacing::s);
  column->addLayout(tilesLayout_);
  tiles_.reserve(allowed.size());
  for (BackupDestination kind : allowed) buildTile(kind);

  refusal_ = wizardText(QString(), 12, QFont::Normal, false, true);
  refusal_->setObjectName(QStringLiteral("wizard.destinations.refusal"));
  refusal_->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::error().name()));
  refusal_->hide();
  column->addWidget(refusal_);

  auto* panel = new QFrame;
  panel->setObjectName(QStringLiteral("wizard.destinations.panel"));
  // The dots in the object name are escaped, since a style sheet would read a plain dot as the
  // start of a class selector.
  panel->setStyleSheet(QStringLiteral("QFrame#wizard\\.destinations\\.panel { background: %1; border: 1px solid %2;"
                                      " border-radius: 10px; } QLabel { background: transparent; }")
                           .arg(AppTheme::surface().name(), AppTheme::border().name()));
  auto* panelColumn = new QVBoxLayout(panel);
  panelColumn->setContentsMargins(spacing::m, spacing::m, spacing::m, spacing::m);
  panelColumn->setSpacing(spacing::xs);
  auto* head = new QHBoxLayout;
  head->setSpacing(spacing::s);
  head->addWidget(iconLabel(QStringLiteral("alt_route"), 16, AppTheme::brand()));
  head->addWidget(wizardText(QStringLiteral("Backups will be written to:"), 12, QFont::DemiBold), 1);
  panelColumn->addLayout(head);
  panelLines_ = new QVBoxLayout;
  panelLines_->setSpacing(2);
  panelColumn->addLayout(panelLines_);
  emptyLine_ = wizardText(QStringLiteral("(no destinations selected)"), 12, QFont::Normal, true);
  QFont italic = emptyLine_->font();
  italic.setItalic(true);
  emptyLine_->setFont(italic);
  panelColumn->addWidget(emptyLine_);
  column->addWidget(panel);
  column->addStretch(1);
  // Draws the initial state through the same path as later values, so it has to come after the
  // widgets it touches exist.
  setValue(value_);
}

// Builds one tile and records its widgets in tiles_. Command-line-only kinds get a disabled tile,
// cloud a tickable one without a path, and the others a path row. pathRow, path and hint stay null
// where a kind has none, so setValue() and browse() test for that.
void WizardDestinationStep::buildTile(BackupDestination kind) {
  const QString base = QStringLiteral("wizard.destinations.") + kindId(kind);
  auto* tile = new WizardTile(base);
  Tile t{kind, tile, nullptr, nullptr};
  t.check = new QCheckBox;
  t.check->setObjectName(base + QStringLiteral(".check"));
  t.check->setAccessibleName(kindLabel(kind));
  tile->row()->insertWidget(0, t.check, 0, Qt::AlignTop);
  tile->row()->insertWidget(1, iconLabel(destinationIconName(kind), 20, AppTheme::brand()), 0, Qt::AlignTop);
  t.label = wizardText(kindLabel(kind), 13);
  tile->column()->addWidget(t.label);
  if (isCommandLineOnlyKind(kind)) {
    // Their settings (endpoint, bucket, keys) have no field here.
    tile->setEnabled(false);
    tile->setToolTip(QStringLiteral("Needs settings a wizard cannot enter"));
    t.check->setToolTip(tile->toolTip());
  } else if (kind != BackupDestination::cloud) {
    const WizardPathTexts texts = wizardPathTexts(kind);
    t.pathRow = new QWidget;
    auto* pathColumn = new QVBoxLayout(t.pathRow);
    pathColumn->setContentsMargins(0, spacing::xs, 0, 0);
    pathColumn->setSpacing(spacing::xs);
    auto* caption = wizardText(texts.label, 12, QFont::DemiBold, true);
    pathColumn->addWidget(caption);
    auto* fieldRow = new QHBoxLayout;
    fieldRow->setSpacing(spacing::s);
    t.path = new QLineEdit;
    t.path->setObjectName(base + QStringLiteral(".path"));
    t.path->setAccessibleName(texts.label);
    t.path->setPlaceholderText(texts.hint);
    t.path->addAction(QIcon(iconPixmap(QStringLiteral("folder"), 16, AppTheme::muted())), QLineEdit::LeadingPosition);
    caption->setBuddy(t.path);
    // textEdited comes from the user's typing and not from setText(), so setValue() filling the
    // field does not call onChanged again.
    connect(t.path, &QLineEdit::textEdited, this, [this, kind](const QString& text) {
      if (onChanged) onChanged(value_.copyWith(updateDestinationPath(value_.destinations, kind, text)));
    });
    fieldRow->addWidget(t.path, 1);
    auto* browse = new QPushButton(QStringLiteral("Browse"));
    browse->setObjectName(base + QStringLiteral(".browse"));
    browse->setAccessibleName(QStringLiteral("Browse for ") + kindLabel(kind));
    browse->setIcon(QIcon(iconPixmap(QStringLiteral("folder_open"), 16, AppTheme::brand())));
    // Without this, pressing Enter in a dialog could press Browse.
    browse->setAutoDefault(false);
    // The this-> is needed because the local button named browse hides the method.
    connect(browse, &QPushButton::clicked, this, [this, kind] { this->browse(kind); });
    fieldRow->addWidget(browse);
    pathColumn->addLayout(fieldRow);
    if (hasSyncNote(kind)) {
      t.hint = wizardText(QString(), 12, QFont::Normal, true, true);
      t.hint->setObjectName(base + QStringLiteral(".hint"));
      pathColumn->addWidget(t.hint);
    }
    tile->column()->addWidget(t.pathRow);
  }
  // clicked arrives with the box already flipped, so its new state is passed on. A click on the
  // tile leaves the box alone, so the handler below asks for the opposite of the current state.
  connect(t.check, &QCheckBox::clicked, this, [this, kind](bool checked) { toggle(kind, checked); });
  connect(tile, &WizardTile::clicked, this, [this, kind] {
    Tile* t = tileOf(kind);
    if (t) toggle(kind, !t->check->isChecked());
  });
  tilesLayout_->addWidget(tile);
  tiles_.push_back(t);
}

// Returns null for a kind that has no tile. The pointer is into tiles_, so it must not be kept
// across a push_back.
WizardDestinationStep::Tile* WizardDestinationStep::tileOf(BackupDestination kind) {
  for (auto& t : tiles_)
    if (t.kind == kind) return &t;
  return nullptr;
}

// Asks for a change rather than making it: toggleDestination() works out the new list, and the box
// may disagree with value_ until the next setValue().
void WizardDestinationStep::toggle(BackupDestination kind, bool on) {
  // Wizards start every kind with an empty field; detection fills it.
  const DestinationToggle result = toggleDestination(value_.destinations, kind, on, QString(), env_);
  if (onChanged) onChanged(value_.copyWith(result.destinations));
}

// Does nothing for a kind with no path field. The picker answers through a callback that may come
// after the step is gone, so it holds a QPointer and checks it. An empty folder changes nothing.
// value_ is read when the answer arrives, so changes made while the picker was open are kept.
void WizardDestinationStep::browse(BackupDestination kind) {
  Tile* t = tileOf(kind);
  if (!t || !t->path) return;
  QPointer<WizardDestinationStep> self(this);
  presenter_.pickFolder(destinationRowTexts(kind).pickerTitle, t->path->text(), [self, kind](const QString& folder) {
    if (!self || folder.isEmpty()) return;
    if (self->onChanged)
      self->onChanged(self->value_.copyWith(updateDestinationPath(self->value_.destinations, kind, folder)));
  });
}

// Each tile shows the first entry of its kind. An entry whose kind has no tile still stays in
// value_ and appears in the panel.
void WizardDestinationStep::setValue(const WizardDestinations& value) {
  value_ = value;
  for (auto& t : tiles_) {
    const DestinationConfig* entry = nullptr;
    for (const auto& d : value_.destinations)
      if (d.destination() == t.kind) {
        entry = &d;
        break;
      }
    const bool ticked = entry != nullptr;
    {
      const QSignalBlocker block(t.check);
      t.check->setChecked(ticked);
    }
    static_cast<WizardTile*>(t.frame)->setSelected(ticked);
    t.label->setFont(AppTheme::font(13, ticked ? QFont::DemiBold : QFont::Normal));
    if (!t.pathRow) continue;
    t.pathRow->setVisible(ticked);
    const QString path = entry && entry->localPath() ? QString::fromStdString(*entry->localPath()) : QString();
    // A field being typed in keeps its cursor: only a different text is set.
    if (ticked && t.path->text() != path) t.path->setText(path);
    // Reads the field, so it has to follow setText(): with the old text the hint could report a
    // folder that is no longer set.
    if (t.hint) t.hint->setText(wizardSyncHint(t.kind, t.path->text()));
  }
  drawPanel();
}

// No value hides the line; a value shows it, even an empty text. setValue() leaves it alone, so it
// stays until the next call here.
void WizardDestinationStep::setRefusal(const std::optional<QString>& refusal) {
  refusal_->setText(refusal.value_or(QString()));
  refusal_->setVisible(refusal.has_value());
}

// Lines are created as the list grows and hidden, not deleted, when it shrinks. Going from three
// destinations to one leaves lines_ at three with the last two hidden, ready for reuse.
void WizardDestinationStep::drawPanel() {
  const auto& list = value_.destinations;
  while (lines_.size() < list.size()) {
    auto* line = wizardText(QString(), 12, QFont::Medium, false, true);
    line->setObjectName(QStringLiteral("wizard.destinations.panel.%1").arg(lines_.size() + 1));
    panelLines_->addWidget(line);
    lines_.push_back(line);
  }
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    lines_[i]->setVisible(i < list.size());
    // The number is filled in first and the line last, so a percent sign followed by a digit in a
    // path is left as it is.
    if (i < list.size()) lines_[i]->setText(QStringLiteral("%1. %2").arg(i + 1).arg(wizardDestinationPanelLine(list[i])));
  }
  emptyLine_->setVisible(list.empty());
}

}  // namespace corvane::ui
