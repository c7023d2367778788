/*
 * Builds the card's widgets once, in the constructor, and from then on changes only their texts,
 * visibility and enabled state. Data comes in through setView(), which keeps the view, returns
 * early when nothing differs and rebuilds two rows only, the folder chips and the option pills,
 * when their data changed. Presses go out the other way as signals, and the card takes on their
 * effect when its owner calls setView() again. Until the first setView() call the card has no set
 * name or summary, so that call has to follow construction.
 */
#include "ui/screens/backup/backup_set_card.h"

#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/flow_layout.h"
#include "ui/widgets/status_badge.h"
#include "ui/widgets/toggle_switch.h"

namespace corvane::ui {

namespace {

// The switch has no default label, so a compiler that checks enum switches can point out a new
// tone without a colour. The return after it catches a value outside the listed ones.
QColor toneColour(OptionPillTone tone) {
  switch (tone) {
    case OptionPillTone::schedule:
      return AppTheme::brand();
    case OptionPillTone::email:
      return QColor(0x0E, 0x9F, 0x6E);
    case OptionPillTone::emailOff:
      return AppTheme::muted();
    case OptionPillTone::option:
      return QColor(0x7C, 0x3A, 0xED);
    case OptionPillTone::serverType:
      return QColor(0xC2, 0x41, 0x0C);
  }
  return AppTheme::muted();
}

QPushButton* button(const QString& text, const QString& name, const QString& icon = {}) {
  auto* b = named(pushButton(text), name);
  b->setCursor(Qt::PointingHandCursor);
  // Icons are drawn in the ink colour here. Cancel and Run Now pass no icon name and set a white
  // icon themselves, as theirs sits on a filled background.
  if (!icon.isEmpty()) b->setIcon(QIcon(iconPixmap(icon, 16, AppTheme::ink())));
  return b;
}

// Deletes the widgets of a row before it is filled again.
void clear(QLayout* layout) {
  // takeAt() hands the item over to the caller and does not delete its widget, so both are deleted
  // here. It returns null once the layout is empty, which ends the loop.
  while (QLayoutItem* item = layout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
}

}  // namespace

// The widget pointers have no initial value in the class. The build methods called here assign
// them all, and setView() uses them without a null check, so a part that is dropped here must go
// from setView() too.
BackupSetCard::BackupSetCard(const std::string& setId, QWidget* parent) : QFrame(parent), setId_(setId) {
  setObjectName(QStringLiteral("backup.set.") + QString::fromStdString(setId));
  setProperty("card", true);
  // Widgets are created without a parent and get one when their layout joins this column. The card
  // then owns them, which is why nothing deletes them by hand.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(spacing::l + 4, spacing::l, spacing::l + 4, spacing::m);
  column->setSpacing(spacing::s);

  column->addLayout(buildHead());
  addFoldersAndOptions(column);
  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::border().name()));
  column->addWidget(divider);

  column->addLayout(buildFooter());
}

// Icon, name, "Other device"; at the right the pause chip or badge and the switch.
QHBoxLayout* BackupSetCard::buildHead() {
  auto* head = new QHBoxLayout;
  head->setSpacing(spacing::s);
  head->addWidget(iconLabel(QStringLiteral("folder"), 22, AppTheme::brand()), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* nameRow = new QHBoxLayout;
  nameRow->setSpacing(spacing::s);
  name_ = new ElidedLabel;
  name_->setObjectName(QStringLiteral("setCard.name"));
  name_->setFont(AppTheme::font(16, QFont::DemiBold));
  name_->setMinimumWidth(0);
  nameRow->addWidget(name_, 0);
  // This text stands only until the first view, which brings its own wording for the chip. The
  // "This device" chip keeps its text and is only shown or hidden.
  otherDevice_ = new Chip(QStringLiteral("Other device"), AppTheme::muted(), QStringLiteral("devices"));
  otherDevice_->setObjectName(QStringLiteral("setCard.otherDevice"));
  otherDevice_->setToolTip(QString::fromUtf8(kOtherDeviceTooltip));
  nameRow->addWidget(otherDevice_);
  thisDevice_ = new Chip(QStringLiteral("This device"), AppTheme::brand(), QStringLiteral("computer"));
  thisDevice_->setObjectName(QStringLiteral("setCard.thisDevice"));
  thisDevice_->setToolTip(QStringLiteral("Made on this computer; another set has the same name"));
  nameRow->addWidget(thisDevice_);
  // The stretch takes the spare width, so the chips stay right beside the name instead of drifting
  // to the far edge.
  nameRow->addStretch(1);
  texts->addLayout(nameRow);
  summary_ = named(muted(wrappedLabel(QString(), 13)), QStringLiteral("setCard.summary"));
  texts->addWidget(summary_);
  size_ = named(muted(wrappedLabel(QString(), 13)), QStringLiteral("setCard.size"));
  texts->addWidget(size_);
  // Why the last run failed, in the error ink, under the summary.
  failure_ = named(wrappedLabel(QString(), 13), QStringLiteral("setCard.failure"));
  failure_->setProperty("error", true);
  texts->addWidget(failure_);
  // The warning of a last run that stored its points, in the warning ink.
  warning_ = named(wrappedLabel(QString(), 13), QStringLiteral("setCard.warning"));
  // darker(130) divides the colour's brightness by 1.3, so a value of 195 becomes 150. The text is
  // thus darker than the pause chip, which uses the warning colour as it is.
  warning_->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::warning().darker(130).name()));
  texts->addWidget(warning_);
  // A set another installation took over from this machine.
  takenOver_ = named(wrappedLabel(QString(), 13), QStringLiteral("setCard.takenOver"));
  takenOver_->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::warning().darker(130).name()));
  texts->addWidget(takenOver_);
  // The texts get all the spare width, which pushes the pause chip, the badge and the switch to
  // the right edge.
  head->addLayout(texts, 1);
  paused_ = new Chip(QString(), AppTheme::warning(), QStringLiteral("pause_circle"));
  paused_->setObjectName(QStringLiteral("setCard.paused"));
  head->addWidget(paused_, 0, Qt::AlignTop);
  status_ = new StatusBadge(QStringLiteral("idle"));
  status_->setObjectName(QStringLiteral("setCard.status"));
  head->addWidget(status_, 0, Qt::AlignTop);
  switch_ = new ToggleSwitch;
  switch_->setObjectName(QStringLiteral("setCard.switch"));
  // The switch goes back first and the signal follows, because a directly connected slot may call
  // setView() during the emit, and a later reset would overwrite its result. With view_.enabled
  // false, a press gives on = true: the switch returns to off, enableToggled(true) goes out, and
  // the switch moves when a view with enabled = true arrives. If none arrives, it keeps showing
  // the stored value.
  connect(switch_, &ToggleSwitch::clicked, this, [this](bool on) {
    // The card shows the stored value; the store answers with a new view.
    switch_->setChecked(view_.enabled);
    emit enableToggled(on);
  });
  head->addWidget(switch_, 0, Qt::AlignTop);
  return head;
}

// The folders' chips, the excludes line and the options' pills.
void BackupSetCard::addFoldersAndOptions(QVBoxLayout* column) {
  // A layout cannot be hidden, so the chips and the pills each sit in a widget of their own, which
  // drawChips() and drawPills() hide when the row is empty.
  chips_ = new QWidget;
  chips_->setObjectName(QStringLiteral("setCard.folders"));
  chips_->setAccessibleName(QStringLiteral("Folders"));
  chipsLayout_ = new FlowLayout(chips_, spacing::xs + 2, spacing::xs + 2);
  column->addWidget(chips_);
  excludes_ = named(muted(wrappedLabel(QString(), 12)), QStringLiteral("setCard.excludes"));
  column->addWidget(excludes_);
  pills_ = new QWidget;
  pills_->setObjectName(QStringLiteral("setCard.pills"));
  pills_->setAccessibleName(QStringLiteral("Options"));
  pillsLayout_ = new FlowLayout(pills_, spacing::xs + 2, spacing::xs + 2);
  column->addWidget(pills_);
}

// The last run's line and the actions.
QHBoxLayout* BackupSetCard::buildFooter() {
  auto* footer = new QHBoxLayout;
  footer->setSpacing(spacing::s);
  footer_ = named(muted(wrappedLabel(QString(), 12)), QStringLiteral("setCard.footer"));
  // Word wrap is turned off so that the line stays one row high beside the buttons instead of
  // folding into a narrow block.
  footer_->setWordWrap(false);
  footer->addWidget(footer_);
  log_ = button(QStringLiteral("View diagnostic log"), QStringLiteral("setCard.log"), QStringLiteral("description"));
  log_->setProperty("quiet", true);
  // A signal connected to a signal: the press is passed on as it is, and the button's checked
  // argument is dropped. The other footer buttons without a lambda work the same way.
  connect(log_, &QPushButton::clicked, this, &BackupSetCard::logClicked);
  footer->addWidget(log_);
  footer->addStretch(1);
  // The buttons for all states are created together. setView() hides those that do not apply, and
  // a hidden button takes no room in the row.
  edit_ = button(QStringLiteral("Edit"), QStringLiteral("setCard.edit"), QStringLiteral("edit"));
  connect(edit_, &QPushButton::clicked, this, &BackupSetCard::editClicked);
  footer->addWidget(edit_);
  delete_ = button(QStringLiteral("Delete"), QStringLiteral("setCard.delete"), QStringLiteral("delete"));
  connect(delete_, &QPushButton::clicked, this, &BackupSetCard::deleteClicked);
  footer->addWidget(delete_);
  footer->addWidget(buildPauseButton());
  resume_ = button(QStringLiteral("Resume"), QStringLiteral("setCard.resume"), QStringLiteral("play_arrow"));
  connect(resume_, &QPushButton::clicked, this, &BackupSetCard::resumeClicked);
  footer->addWidget(resume_);
  cancel_ = button(QStringLiteral("Cancel"), QStringLiteral("setCard.cancel"));
  cancel_->setIcon(QIcon(iconPixmap(QStringLiteral("stop"), 16, Qt::white)));
  // "border: none" also removes the frame that could show keyboard focus, so the second rule draws
  // a 2 px border while the button has it.
  cancel_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; }"
                                        " QPushButton:focus { border: 2px solid %2; }")
                             .arg(AppTheme::error().name(), AppTheme::ink().name()));
  connect(cancel_, &QPushButton::clicked, this, &BackupSetCard::cancelClicked);
  footer->addWidget(cancel_);
  takeOver_ = button(QStringLiteral("Take over"), QStringLiteral("setCard.takeOver"), QStringLiteral("devices"));
  takeOver_->setToolTip(QStringLiteral("Run this set on this machine from now on"));
  connect(takeOver_, &QPushButton::clicked, this, &BackupSetCard::takeOverClicked);
  footer->addWidget(takeOver_);
  run_ = button(QStringLiteral("Run Now"), QStringLiteral("setCard.runNow"));
  run_->setProperty("filled", true);
  run_->setIcon(QIcon(iconPixmap(QStringLiteral("play_arrow"), 16, Qt::white)));
  connect(run_, &QPushButton::clicked, this, &BackupSetCard::runClicked);
  footer->addWidget(run_);
  return footer;
}

// "Pause ▾" and the menu of how long.
QPushButton* BackupSetCard::buildPauseButton() {
  pause_ = button(QStringLiteral("Pause  ▾"), QStringLiteral("setCard.pause"), QStringLiteral("pause"));
  pause_->setToolTip(QStringLiteral("Pause this backup set"));
  pauseMenu_ = new QMenu(pause_);
  pauseMenu_->setObjectName(QStringLiteral("setCard.pauseMenu"));
  // The number is the pause in hours and goes into both the action's object name and the signal:
  // "Pause for 1 week" is 7 × 24 = 168, named "setCard.pause.168", and emits pauseChosen(168).
  for (auto [hours, text] : {std::pair{1, "Pause for 1 hour"}, std::pair{4, "Pause for 4 hours"},
                             std::pair{24, "Pause for 24 hours"}, std::pair{168, "Pause for 1 week"}}) {
    QAction* action = pauseMenu_->addAction(QString::fromLatin1(text));
    action->setObjectName(QStringLiteral("setCard.pause.%1").arg(hours));
    // h = hours makes a plain copy for the lambda, which runs long after the loop has ended.
    // Before C++20 a structured binding cannot be captured by its own name.
    connect(action, &QAction::triggered, this, [this, h = hours] { emit pauseChosen(h); });
  }
  // popup(), not exec(): the menu never runs a loop of its own.
  connect(pause_, &QPushButton::clicked, this,
          [this] { pauseMenu_->popup(pause_->mapToGlobal(QPoint(0, pause_->height()))); });
  return pause_;
}

void BackupSetCard::setView(const SetCardView& v) {
  // drawn_ is needed beside the comparison: a first view equal to the default view_ must still be
  // drawn, or the card would stay blank.
  if (drawn_ && v == view_) return;
  // Both flags compare old with new, so they are worked out before view_ is overwritten. The paths
  // count as well as the chip texts, because a changed path alone alters a tooltip.
  const bool chipsChanged = !drawn_ || v.folderChips != view_.folderChips || v.folderPaths != view_.folderPaths;
  const bool pillsChanged = !drawn_ || v.pills != view_.pills;
  // Stored before anything is drawn, since drawChips() and drawPills() read view_ and not the
  // argument.
  view_ = v;
  drawn_ = true;
  const QString& n = v.name;
  name_->setText(n);
  setAccessibleName(QStringLiteral("Backup set ") + n);
  otherDevice_->setVisible(v.mirror);
  otherDevice_->setText(v.otherDevice);
  thisDevice_->setVisible(v.thisDevice);
  summary_->setText(v.summaryLine);
  size_->setVisible(v.sizeLine.has_value());
  size_->setText(v.sizeLine.value_or(QString()));
  // An absent value hides the label and also empties it, so the text of an earlier failure does
  // not linger in the hidden widget. The other optional lines follow the same pattern.
  failure_->setVisible(v.failure.has_value());
  failure_->setText(v.failure.value_or(QString()));
  warning_->setVisible(v.warning.has_value());
  warning_->setText(v.warning.value_or(QString()));
  takenOver_->setVisible(v.takenOver.has_value());
  takenOver_->setText(v.takenOver.value_or(QString()));
  paused_->setVisible(v.pausedChip.has_value());
  paused_->setText(v.pausedChip.value_or(QString()));
  // The pause chip takes the badge's place. While it is shown the badge is not updated and keeps
  // its earlier status unseen; the first view without the chip sets the current one before the
  // user sees it.
  status_->setVisible(!v.pausedChip);
  if (!v.pausedChip) status_->setStatus(v.status);
  switch_->setChecked(v.enabled);
  switch_->setEnabled(v.switchEnabled);
  switch_->setAccessibleName(QStringLiteral("Enabled: ") + n);
  if (chipsChanged) drawChips();
  excludes_->setVisible(v.excludes.has_value());
  excludes_->setText(v.excludes.value_or(QString()));
  if (pillsChanged) drawPills();
  footer_->setText(v.footer);
  log_->setVisible(v.logShown);
  edit_->setEnabled(v.editEnabled);
  delete_->setEnabled(v.deleteEnabled);
  pause_->setVisible(v.pauseShown);
  resume_->setVisible(v.resumeShown);
  cancel_->setVisible(v.cancelShown);
  run_->setVisible(v.runShown);
  run_->setEnabled(v.runEnabled);
  takeOver_->setVisible(v.takeOverShown);
  // Several cards carry the same button texts, so a screen reader needs the set's name with each:
  // for a set called Photos, Cancel is read as "Cancel backup of Photos". These names must be
  // renewed here whenever the set is renamed.
  for (auto [b, text] : {std::pair{edit_, "Edit"}, std::pair{delete_, "Delete"}, std::pair{pause_, "Pause"},
                         std::pair{resume_, "Resume"}, std::pair{cancel_, "Cancel backup of"},
                         std::pair{run_, "Run Now"}, std::pair{log_, "View diagnostic log of"},
                         std::pair{takeOver_, "Take over"}})
    b->setAccessibleName(QString::fromLatin1(text) + QLatin1Char(' ') + n);
  // dim_ is non-null just while the effect is installed, so repeated views of a mirrored set keep
  // the one effect and only a change of v.mirror adds or removes it.
  if (v.mirror && !dim_) {
    dim_ = new QGraphicsOpacityEffect(this);
    dim_->setOpacity(0.65);
    setGraphicsEffect(dim_);
  } else if (!v.mirror && dim_) {
    setGraphicsEffect(nullptr);  // deletes the effect
    // Without this reset the next mirrored view would take the deleted effect for a live one, and
    // the card would not be dimmed again.
    dim_ = nullptr;
  }
}

void BackupSetCard::drawChips() {
  clear(chipsLayout_);
  // The lists run in parallel: folderPaths[i] is the tooltip of folderChips[i], so a view must
  // bring at least as many paths as chips.
  for (int i = 0; i < view_.folderChips.size(); ++i) {
    auto* chip = new Chip(view_.folderChips[i], AppTheme::ink(), QStringLiteral("folder"));
    chip->setObjectName(QStringLiteral("setCard.folder"));
    chip->setToolTip(view_.folderPaths[i]);
    chipsLayout_->addWidget(chip);
  }
  chips_->setVisible(!view_.folderChips.isEmpty());
}

void BackupSetCard::drawPills() {
  clear(pillsLayout_);
  for (const OptionPill& p : view_.pills) {
    // New chips are made on each call, so nothing may keep a pointer to a pill or a folder chip
    // across a setView().
    auto* chip = new Chip(p.text, toneColour(p.tone));
    chip->setObjectName(QStringLiteral("setCard.pill"));
    if (!p.tooltip.isEmpty()) chip->setToolTip(p.tooltip);
    pillsLayout_->addWidget(chip);
  }
  pills_->setVisible(!view_.pills.empty());
}

}  // namespace corvane::ui
