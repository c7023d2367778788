/*
 * Builds the card on which the user picks where restored files go: their original location,
 * another folder or a ZIP file, with an extra option for a temporary folder. The chosen mode is
 * held in mode_, while the paths live in the line edits and are read from there when asked for. A
 * change of mode, of the folder or ZIP path, or of the check box ends in syncFields(), which shows
 * the rows that fit and rewrites the green lines. The owner fills the form with setChoices(),
 * reads it with choices() and acts on backRequested and startRequested. setOriginalUnavailable()
 * can rule out the first mode.
 */
#include "ui/screens/restore/restore_destination_form.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtGui/QIcon>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/platform/presenter.h"
#include "ui/screens/restore/restore_texts.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

namespace {

constexpr int kIndent = 28;  // fields sit under their choice's text, past the radio

// Starts without text; syncFields() fills the line and shows it once its field has a path.
QLabel* greenLine(const QString& name) {
  auto* label = named(wrappedLabel(QString(), 13, QFont::Medium), name);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::success().name()));
  return label;
}

QPushButton* button(const QString& name, const QString& text, const QString& icon = {}) {
  auto* b = new QPushButton(text);
  b->setObjectName(name);
  b->setAccessibleName(text);
  // In a QDialog, Enter typed in a field would otherwise press an auto-default button.
  b->setAutoDefault(false);
  if (!icon.isEmpty()) b->setIcon(QIcon(iconPixmap(icon, 18, AppTheme::brand())));
  return b;
}

// A field with its button on one row, indented under its choice.
QWidget* fieldRow(QLineEdit* field, QPushButton* action, QLabel* below) {
  // The field and button have no parent yet; the layouts hand them to row, so hiding row hides
  // them together with the line below. below may be null, as it is for the temporary folder.
  auto* row = new QWidget;
  auto* column = new QVBoxLayout(row);
  column->setContentsMargins(kIndent, spacing::xs, 0, spacing::xs);
  column->setSpacing(spacing::xs);
  auto* line = new QHBoxLayout;
  line->setSpacing(spacing::s);
  line->addWidget(field, 1);
  line->addWidget(action);
  column->addLayout(line);
  if (below) column->addWidget(below);
  return row;
}

QLineEdit* field(const QString& name, const QString& hint, const QString& accessibleName) {
  auto* f = new QLineEdit;
  f->setObjectName(name);
  f->setPlaceholderText(hint);
  f->setAccessibleName(accessibleName);
  f->setClearButtonEnabled(true);
  return f;
}

}  // namespace

RestoreDestinationForm::RestoreDestinationForm(Presenter& presenter, QWidget* parent)
    : QFrame(parent), presenter_(presenter) {
  setObjectName(QStringLiteral("restore.destination"));
  setProperty("card", true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(spacing::xl, spacing::xl, spacing::xl, spacing::xl);
  column->setSpacing(spacing::s);
  auto* heading = new QLabel(QStringLiteral("Choose Where The Files To Be Restored"));
  heading->setObjectName(QStringLiteral("restore.destination.heading"));
  heading->setFont(AppTheme::font(18, QFont::DemiBold));
  column->addWidget(heading);
  column->addSpacing(spacing::s);

  // Qt makes radio buttons exclusive by themselves only among children of one parent. Each radio
  // here sits in its own box, so the group is what keeps a single one checked.
  group_ = new QButtonGroup(this);
  // This is the one choice whose subtitle is kept, because setOriginalUnavailable() replaces its
  // text with the reason.
  original_ = addChoice(QStringLiteral("restore.mode.original"), QStringLiteral("Original location"),
                        QStringLiteral("Restore files to their original paths"), RestoreDestinationMode::original,
                        &originalSubtitle_);
  // addChoice() returns the radio, but its parent is the box that also holds the subtitle, so the
  // box is what goes into the column.
  column->addWidget(original_->parentWidget());

  auto* custom = addChoice(QStringLiteral("restore.mode.custom"), QStringLiteral("Alternate location"),
                           QStringLiteral("Choose a custom folder"), RestoreDestinationMode::custom);
  column->addWidget(custom->parentWidget());
  // The example paths serve as placeholder text only: a field left alone still reads as empty, not
  // as the example.
  const RestorePathExamples examples = restorePathExamples(thisHostSystem(), QDir::homePath());
  customField_ = field(QStringLiteral("restore.customFolder"), examples.folder,
                       QStringLiteral("Destination folder"));
  auto* browse = button(QStringLiteral("restore.browse"), QStringLiteral("Browse"), QStringLiteral("folder_open"));
  customSelected_ = greenLine(QStringLiteral("restore.customSelected"));
  customRow_ = fieldRow(customField_, browse, customSelected_);
  column->addWidget(customRow_);

  auto* zip = addChoice(QStringLiteral("restore.mode.zip"), QStringLiteral("Download as ZIP archive"),
                        QStringLiteral("Package into a single ZIP file"), RestoreDestinationMode::zip);
  column->addWidget(zip->parentWidget());
  zipField_ = field(QStringLiteral("restore.zipPath"), examples.zip,
                    QStringLiteral("ZIP file location"));
  auto* chooseFile = button(QStringLiteral("restore.chooseFile"), QStringLiteral("Choose File"),
                            QStringLiteral("save"));
  zipSelected_ = greenLine(QStringLiteral("restore.zipSelected"));
  zipRow_ = fieldRow(zipField_, chooseFile, zipSelected_);
  column->addWidget(zipRow_);

  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::border().name()));
  column->addSpacing(spacing::s);
  column->addWidget(line);
  column->addSpacing(spacing::s);

  // The staging folder: kept, toggled and shown, read by nothing yet.
  useTemp_ = new QCheckBox(QStringLiteral("Use temporary directory for downloads"));
  useTemp_->setObjectName(QStringLiteral("restore.useTemp"));
  useTemp_->setAccessibleName(useTemp_->text());
  useTemp_->setToolTip(QStringLiteral("Has no effect yet"));
  useTemp_->setFont(AppTheme::font(14, QFont::Medium));
  column->addWidget(useTemp_);
  auto* tempSubtitle =
      named(muted(wrappedLabel(QStringLiteral("Specify a temp folder for staging before restore"), 13)),
            QStringLiteral("restore.useTempSubtitle"));
  tempSubtitle->setContentsMargins(kIndent, 0, 0, 0);
  column->addWidget(tempSubtitle);
  tempField_ = field(QStringLiteral("restore.tempFolder"), examples.temp,
                     QStringLiteral("Temporary folder"));
  tempField_->setToolTip(QStringLiteral("Has no effect yet"));
  auto* tempBrowse = button(QStringLiteral("restore.tempBrowse"), QStringLiteral("Browse"),
                            QStringLiteral("folder_open"));
  // Replaces the name "Browse" set by button(), so that a screen reader can tell this button from
  // the one for the destination folder.
  tempBrowse->setAccessibleName(QStringLiteral("Browse for a temporary folder"));
  tempRow_ = fieldRow(tempField_, tempBrowse, nullptr);
  column->addWidget(tempRow_);

  column->addSpacing(spacing::l);
  auto* buttons = new QHBoxLayout;
  auto* back = button(QStringLiteral("restore.back"), QStringLiteral("Back"), QStringLiteral("arrow_back"));
  auto* start = button(QStringLiteral("restore.start"), QStringLiteral("Start Restore"));
  start->setProperty("filled", true);
  start->setIcon(QIcon(iconPixmap(QStringLiteral("restore"), 18, Qt::white)));
  buttons->addWidget(back);
  buttons->addStretch(1);
  buttons->addWidget(start);
  column->addLayout(buttons);

  // Back and Start are passed on as signals and the fields are not checked here, so the receiver
  // can find an empty path in choices().
  connect(back, &QPushButton::clicked, this, &RestoreDestinationForm::backRequested);
  connect(start, &QPushButton::clicked, this, &RestoreDestinationForm::startRequested);
  connect(browse, &QPushButton::clicked, this, &RestoreDestinationForm::pickCustomFolder);
  connect(chooseFile, &QPushButton::clicked, this, &RestoreDestinationForm::pickZipLocation);
  connect(tempBrowse, &QPushButton::clicked, this, &RestoreDestinationForm::pickTempDir);
  connect(customField_, &QLineEdit::textChanged, this, &RestoreDestinationForm::syncFields);
  connect(zipField_, &QLineEdit::textChanged, this, &RestoreDestinationForm::syncFields);
  connect(useTemp_, &QCheckBox::toggled, this, &RestoreDestinationForm::syncFields);

  // Keyboard order follows the reading order.
  QWidget* order[] = {original_, custom,    customField_, browse,     zip,  zipField_,
                      chooseFile, useTemp_, tempField_,   tempBrowse, back, start};
  // Each call links one pair, so the twelve widgets take eleven calls, made in order. Qt wants
  // both widgets of a pair in the same window, which holds because the layouts have adopted them
  // all by now.
  for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

  // Comes last because syncFields() touches all three rows, which must exist by then. It also
  // hides the rows that do not belong to the starting mode.
  setMode(RestoreDestinationMode::original);
}

// Builds a box with the radio and its subtitle and returns the radio. subtitleOut may be null;
// otherwise it receives the subtitle label, which the box owns.
QRadioButton* RestoreDestinationForm::addChoice(const QString& name, const QString& title, const QString& subtitle,
                                                RestoreDestinationMode mode, QLabel** subtitleOut) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, spacing::xs, 0, spacing::xs);
  column->setSpacing(0);
  auto* radio = new QRadioButton(title, box);
  radio->setObjectName(name);
  radio->setAccessibleName(title);
  radio->setAccessibleDescription(subtitle);
  radio->setFont(AppTheme::font(14, QFont::Medium));
  column->addWidget(radio);
  auto* sub = named(muted(wrappedLabel(subtitle, 13)), name + QStringLiteral(".subtitle"));
  sub->setContentsMargins(kIndent, 0, 0, 0);
  column->addWidget(sub);
  if (subtitleOut) *subtitleOut = sub;
  // The mode's number is the button's id in the group, which lets setMode() find the radio for a
  // mode.
  group_->addButton(radio, static_cast<int>(mode));
  connect(radio, &QRadioButton::toggled, this, [this, mode](bool on) {
    // Changing the choice fires toggled twice, off for the old radio and on for the new one; only
    // the second sets the mode.
    if (!on) return;
    mode_ = mode;
    syncFields();
  });
  return radio;
}

// Asking for the original location while it is ruled out gives the custom folder instead.
// setChecked() emits nothing when the radio is already checked, so mode_ and the rows are set here
// as well; when it does emit, syncFields() simply runs twice with the same result.
void RestoreDestinationForm::setMode(RestoreDestinationMode mode) {
  if (mode == RestoreDestinationMode::original && originalUnavailable_) mode = RestoreDestinationMode::custom;
  mode_ = mode;
  if (QAbstractButton* radio = group_->button(static_cast<int>(mode))) radio->setChecked(true);
  syncFields();
}

QString RestoreDestinationForm::customFolder() const { return customField_->text(); }
QString RestoreDestinationForm::zipPath() const { return zipField_->text(); }

// Returns every field whatever the mode, so a ZIP path typed before switching to a folder survives
// a round trip through setChoices().
RestoreDestinationChoices RestoreDestinationForm::choices() const {
  return {mode_, customField_->text(), zipField_->text(), useTemp_->isChecked(), tempField_->text()};
}

// Setting the fields already runs syncFields(), still with the old mode; setMode() comes last and
// settles which rows show. A saved original mode becomes custom if that location is ruled out at
// the time.
void RestoreDestinationForm::setChoices(const RestoreDestinationChoices& choices) {
  customField_->setText(choices.customFolder);
  zipField_->setText(choices.zipPath);
  tempField_->setText(choices.tempFolder);
  useTemp_->setChecked(choices.useTempFolder);
  setMode(choices.mode);
}

// A reason disables the choice and takes the place of its subtitle; nullopt enables it and brings
// the usual text back. The accessible description follows, so a screen reader gives the reason
// too.
void RestoreDestinationForm::setOriginalUnavailable(const std::optional<QString>& reason) {
  originalUnavailable_ = reason;
  original_->setEnabled(!reason);
  originalSubtitle_->setText(reason ? *reason : QStringLiteral("Restore files to their original paths"));
  // darker(130) divides the colour's brightness by 1.3. The empty style sheet takes the colour
  // away again once the reason is gone.
  originalSubtitle_->setStyleSheet(reason ? QStringLiteral("color: %1;").arg(AppTheme::warning().darker(130).name())
                                          : QString());
  original_->setAccessibleDescription(originalSubtitle_->text());
  // The move to custom is not undone when the reason is cleared later: the mode stays until it is
  // set or clicked again.
  if (reason && mode_ == RestoreDestinationMode::original) setMode(RestoreDestinationMode::custom);
}

// Works out everything shown from mode_ and the inputs and changes none of them, so it can run at
// any time and does not set itself off again. With the custom mode and the folder "/data/out", the
// custom row shows "Selected: /data/out" and the ZIP row is hidden.
void RestoreDestinationForm::syncFields() {
  customRow_->setVisible(mode_ == RestoreDestinationMode::custom);
  customSelected_->setVisible(!customField_->text().isEmpty());
  customSelected_->setText(QStringLiteral("Selected: ") + customField_->text());
  zipRow_->setVisible(mode_ == RestoreDestinationMode::zip);
  zipSelected_->setVisible(!zipField_->text().isEmpty());
  zipSelected_->setText(QStringLiteral("Will save to: ") + zipField_->text());
  tempRow_->setVisible(useTemp_->isChecked());
}

void RestoreDestinationForm::pickCustomFolder() {
  // The callback holds a QPointer, which turns null when the form is deleted, so an answer that
  // arrives later is dropped. An empty answer leaves the field as it was; a new path reaches
  // syncFields() through textChanged.
  QPointer<RestoreDestinationForm> self(this);
  presenter_.pickFolder(QStringLiteral("Choose restore destination"), customField_->text(),
                        [self](const QString& folder) {
                          if (self && !folder.isEmpty()) self->customField_->setText(folder);
                        });
}

void RestoreDestinationForm::pickZipLocation() {
  QPointer<RestoreDestinationForm> self(this);
  // The milliseconds since 1970 go into the proposed name, for example restored-1700000000000.zip,
  // so proposals made at different times differ. A path already in the field is not offered again.
  const QString proposed =
      QStringLiteral("restored-%1.zip").arg(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch());
  presenter_.pickSaveFile(QStringLiteral("Save ZIP archive as"), proposed, QStringLiteral("ZIP archives (*.zip)"),
                          [self](const QString& path) {
                            if (self && !path.isEmpty()) self->zipField_->setText(path);
                          });
}

// Follows the pattern of pickCustomFolder(). tempField_ is not connected to syncFields(), since
// nothing shown depends on its text.
void RestoreDestinationForm::pickTempDir() {
  QPointer<RestoreDestinationForm> self(this);
  presenter_.pickFolder(QStringLiteral("Choose temporary directory"), tempField_->text(),
                        [self](const QString& folder) {
                          if (self && !folder.isEmpty()) self->tempField_->setText(folder);
                        });
}

}  // namespace corvane::ui
