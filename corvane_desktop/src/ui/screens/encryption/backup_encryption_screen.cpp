/*
 * Builds the encryption page once, then redraws it from a snapshot of what the key and rotation
 * services report. The constructor creates the widgets and calls refresh(), which fills a new
 * EncryptionPageState on a worker, stores it in state_ and calls draw(). What is visible, enabled
 * and said follows from state_, busy_ and loading_ in draw() and drawSchedule(), so an action sets
 * those fields and redraws instead of adjusting single widgets. Clicks and switches lead to the
 * action methods, which mark the page busy, open a dialog or push another page. Once the page is
 * marked closed, late answers from workers are ignored.
 */
#include "ui/screens/encryption/backup_encryption_screen.h"

#include <QtCore/QSignalBlocker>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <memory>

#include "services/keys/encryption_key_service.h"
#include "ui/bridge/dek_rotation_include.h"
#include "ui/bridge/error_text.h"
#include "ui/screens/encryption/encryption_widgets.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/toggle_switch.h"

namespace corvane::ui {

// Must agree with the warning that changePassphrase() shows, which depends on the same flag:
// without a wrapped key a new passphrase means a new key, and old backups are lost.
QString changeRowDescription(bool wrappedKey) {
  if (!wrappedKey) return QStringLiteral("Rotate your passphrase. Existing encrypted backups will become unrecoverable.");
  return QStringLiteral("Re-wrap the encryption key under a new passphrase. Existing backups stay restorable; "
                        "backups made before the change still open with the old passphrase. To cut off a leaked "
                        "passphrase, also rotate the encryption key.");
}

QString stayUnlockedDescription() {
  return QStringLiteral(
      "When on, the unlocked key is cached in a machine-wide keystore on this computer, so the next start of the app "
      "and the background service find encryption already unlocked. The background service, and any administrator "
      "of this computer, can read that keystore.\n\n"
      "Turn off if you share this computer with someone else or do not trust its administrators; turning it off "
      "wipes the cached key.");
}

QString lockNowDescription() {
  return QStringLiteral("Clear the key from this window's memory. While \"Stay unlocked between sessions\" is on, the "
                        "background service and the next start of the window unlock again from the cached key.");
}

QString scheduleRowDescription() {
  return QStringLiteral("Reminds you when a rotation is due; start it with \"Run now\".");
}

// Gives both the tile's normal text and the reason for a refusal; draw() uses the `true` form as
// the tooltip of the disabled rotate and "Run now" buttons too.
QString rotateRowDescription(bool rotationOpen) {
  if (rotationOpen) {
    return QStringLiteral("A DEK rotation is already in progress. Resume or abort it before starting a new one.");
  }
  return QStringLiteral("Generate a fresh data-encryption key and re-encrypt every chunk. Limits blast radius if the "
                        "current key is ever compromised. Can take hours and consume significant bandwidth.");
}

QString dangerZoneText() {
  return QStringLiteral("Reset Encryption wipes the on-disk KDF params and verifier. Encrypted backups become "
                        "unrecoverable unless this set-up is imported again from one of their manifests with the "
                        "passphrase. Use only when you are certain.");
}

// An empty `now` falls back to the system clock; the clock feeds the schedule line. The order in
// the body matters: the tab order and refresh() use widgets that buildLayout() creates.
BackupEncryptionScreen::BackupEncryptionScreen(PageContext& context, std::function<SystemTime()> now, QWidget* parent)
    : Page(context, QStringLiteral("screen.backupEncryption"), parent),
      services_(encryptionSeamsOf(context)),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {
  setWindowTitle(QStringLiteral("Backup Encryption"));
  setAccessibleName(QStringLiteral("Backup Encryption"));
  buildLayout();
  setTabOrderOfControls();
  refresh();
}

// Worked out on demand from state_ and not stored, so it cannot lag behind a reload or the flag
// that lockNow() changes.
EncryptionCondition BackupEncryptionScreen::condition() const {
  return encryptionCondition(state_.configured, state_.unlocked);
}

void BackupEncryptionScreen::buildLayout() {
  refresh_ = new QToolButton;
  refresh_->setObjectName(QStringLiteral("encryption.refresh"));
  refresh_->setToolTip(QStringLiteral("Refresh"));
  refresh_->setAccessibleName(QStringLiteral("Refresh"));
  refresh_->setIcon(QIcon(iconPixmap(QStringLiteral("refresh"), 22, AppTheme::ink())));
  refresh_->setAutoRaise(true);
  connect(refresh_, &QToolButton::clicked, this, &BackupEncryptionScreen::refresh);
  // The button joins no layout of this page. It is handed over through the property, to be placed
  // in the app bar when the page is pushed.
  setProperty(kAppBarActions, QVariant::fromValue<QWidget*>(refresh_));

  const ScrollingColumn frame =
      addScrollingColumn({}, QMargins(spacing::xl, spacing::xl, spacing::xl, spacing::xl), spacing::l);
  scroll_ = frame.area;
  scroll_->setObjectName(QStringLiteral("encryption.body"));
  QWidget* content = frame.content;
  QVBoxLayout* column = frame.column;
  // The loading ring stands in the body's place until the first answer.
  auto* outer = static_cast<QVBoxLayout*>(layout());
  ring_ = new ProgressRing(context().bridge, 36);
  ring_->setObjectName(QStringLiteral("encryption.loading"));
  ring_->setAccessibleName(QStringLiteral("Loading"));
  // The ring and the scroll area both get stretch 1, but draw() shows one of them at a time, so
  // the visible one takes the full height.
  outer->insertWidget(0, ring_, 1, Qt::AlignCenter);
  outer->setStretchFactor(scroll_, 1);

  statusBanner_ = new StatusBanner(QStringLiteral("encryption.status"));
  // One button serves two purposes, and the condition is read at the click, not when connecting.
  // It therefore follows state_ as reloads change it.
  connect(statusBanner_->button(), &QPushButton::clicked, this, [this] {
    if (condition() == EncryptionCondition::notConfigured) setPassphrase();
    else unlock();
  });
  column->addWidget(statusBanner_);
  rotationBanner_ = new StatusBanner(QStringLiteral("encryption.rotationBanner"));
  column->addWidget(rotationBanner_);
  // The two buttons sit in a widget of their own so that draw() can hide the row while the banner
  // above stays, as it does when the rotation is running here.
  rotationActions_ = new QWidget;
  rotationActions_->setObjectName(QStringLiteral("encryption.rotationActions"));
  auto* rotationRow = new QHBoxLayout(rotationActions_);
  rotationRow->setContentsMargins(0, 0, 0, 0);
  rotationRow->setSpacing(spacing::s);
  resumeRotation_ = makeButton(QStringLiteral("encryption.resumeRotation"), QStringLiteral("Resume"),
                               QStringLiteral("filled"));
  // "&&": a single "&" would mark a keyboard mnemonic instead of showing.
  abortRotation_ = makeButton(QStringLiteral("encryption.abortRotation"), QStringLiteral("Abort && Revert"));
  abortRotation_->setAccessibleName(QStringLiteral("Abort & Revert"));
  connect(resumeRotation_, &QPushButton::clicked, this, &BackupEncryptionScreen::resumeRotation);
  connect(abortRotation_, &QPushButton::clicked, this, &BackupEncryptionScreen::abortRotation);
  rotationRow->addWidget(resumeRotation_);
  rotationRow->addWidget(abortRotation_);
  rotationRow->addStretch(1);
  column->addWidget(rotationActions_);

  buildActions(content, column);

  QVBoxLayout* danger = nullptr;
  auto* dangerCard = makeCard(QStringLiteral("encryption.dangerZone"), QStringLiteral("Danger Zone"), &danger,
                              AppTheme::error());
  dangerText_ = new QLabel(dangerZoneText());
  dangerText_->setObjectName(QStringLiteral("encryption.dangerZone.text"));
  dangerText_->setTextFormat(Qt::PlainText);
  dangerText_->setWordWrap(true);
  dangerText_->setFont(AppTheme::font(13));
  dangerText_->setStyleSheet(QStringLiteral("border: none;"));
  danger->addWidget(dangerText_);
  reset_ = makeButton(QStringLiteral("encryption.reset"), QStringLiteral("Reset Encryption (Dangerous)"),
                      QStringLiteral("danger"));
  connect(reset_, &QPushButton::clicked, this, &BackupEncryptionScreen::factoryReset);
  danger->addWidget(reset_, 0, Qt::AlignLeft);
  column->addWidget(dangerCard);
  column->addStretch(1);
  // Has to come last: draw() uses the banners, tiles, switches and schedule widgets without null
  // checks, including those made in buildActions() and buildScheduleSettings().
  draw();
}

// Tiles land in the card in the order of the calls below. The list that places the dividers in
// draw() repeats this order, so a new or moved tile must be changed in both places, and in the tab
// order as well.
void BackupEncryptionScreen::buildActions(QWidget*, QVBoxLayout* column) {
  QVBoxLayout* card = nullptr;
  column->addWidget(makeCard(QStringLiteral("encryption.actions"), QStringLiteral("Actions"), &card));
  // `card` is captured by value, so this lambda must be made after makeCard() has filled the
  // pointer in; made earlier, it would keep the nullptr.
  const auto tile = [card](const QString& name, const QString& icon, const QString& title, const QString& description,
                           QWidget* control) {
    auto* t = new ActionTile(name, icon, title, description, control);
    card->addWidget(t);
    return t;
  };
  const auto button = [this](const QString& name, const QString& text, bool filled, void (BackupEncryptionScreen::*act)()) {
    QPushButton* b = makeButton(name, text, filled ? QStringLiteral("filled") : QString());
    connect(b, &QPushButton::clicked, this, act);
    return b;
  };

  setTile_ = tile(QStringLiteral("encryption.setRow"), QStringLiteral("key"), QStringLiteral("Set Passphrase"),
                  QStringLiteral("Configure zero-knowledge encryption on this machine."),
                  button(QStringLiteral("encryption.set"), QStringLiteral("Set"), true,
                         &BackupEncryptionScreen::setPassphrase));
  importTile_ = tile(QStringLiteral("encryption.importRow"), QStringLiteral("download"),
                     QStringLiteral("Import Encryption from Manifest"),
                     QStringLiteral("Restoring a backup made on another machine? Pick a manifest JSON file from that "
                                    "backup and enter the source-machine passphrase to import its encryption setup."),
                     button(QStringLiteral("encryption.import"), QStringLiteral("Import"), false,
                            &BackupEncryptionScreen::importFromManifest));
  unlockTile_ = tile(QStringLiteral("encryption.unlockRow"), QStringLiteral("lock"), QStringLiteral("Unlock"),
                     QStringLiteral("Enter your passphrase to enable encryption for this session."),
                     button(QStringLiteral("encryption.unlock"), QStringLiteral("Unlock"), true,
                            &BackupEncryptionScreen::unlock));
  staySwitch_ = new ToggleSwitch;
  staySwitch_->setObjectName(QStringLiteral("encryption.staySwitch"));
  connect(staySwitch_, &ToggleSwitch::toggled, this, &BackupEncryptionScreen::setBackgroundRotation);
  stayTile_ = tile(QStringLiteral("encryption.stayRow"), QStringLiteral("lock_clock"),
                   QStringLiteral("Stay unlocked between sessions"), stayUnlockedDescription(), staySwitch_);
  // The `true` here is a starting text. draw() replaces it with the one that fits
  // state_.wrappedKey, and the rotate tile's description is replaced in the same way.
  changeTile_ = tile(QStringLiteral("encryption.changeRow"), QStringLiteral("edit"), QStringLiteral("Change Passphrase"),
                     changeRowDescription(true),
                     button(QStringLiteral("encryption.change"), QStringLiteral("Change"), false,
                            &BackupEncryptionScreen::changePassphrase));
  rotateTile_ = tile(QStringLiteral("encryption.rotateRow"), QStringLiteral("sync"),
                     QStringLiteral("Rotate Encryption Key (Advanced)"), rotateRowDescription(false),
                     button(QStringLiteral("encryption.rotate"), QStringLiteral("Rotate Key"), false,
                            &BackupEncryptionScreen::rotateDek));

  scheduleSwitch_ = new ToggleSwitch;
  scheduleSwitch_->setObjectName(QStringLiteral("encryption.scheduleSwitch"));
  // Switching on saves the interval the box will show, so the stored number and the visible choice
  // agree. Switching off passes the stored interval through unchanged and so does not alter it.
  connect(scheduleSwitch_, &ToggleSwitch::toggled, this, [this](bool on) {
    const std::int64_t stored = storedInterval(state_.schedule);
    if (on) setSchedule(shownInterval(stored), true);
    else setSchedule(stored, false);
  });
  scheduleTile_ = tile(QStringLiteral("encryption.scheduleRow"), QStringLiteral("schedule"),
                       QStringLiteral("Rotation schedule"), scheduleRowDescription(), scheduleSwitch_);
  scheduleTile_->extra()->addWidget(buildScheduleSettings());

  lockTile_ = tile(QStringLiteral("encryption.lockRow"), QStringLiteral("lock"), QStringLiteral("Lock Now"),
                   lockNowDescription(),
                   button(QStringLiteral("encryption.lock"), QStringLiteral("Lock"), false,
                          &BackupEncryptionScreen::lockNow));
  auditTile_ = tile(QStringLiteral("encryption.auditRow"), QStringLiteral("history"), QStringLiteral("View Audit Log"),
                    QStringLiteral("Chronological \"who/when did what\" record of every encryption mutation on this "
                                   "device. No key material is logged."),
                    button(QStringLiteral("encryption.audit"), QStringLiteral("Open"), false,
                           &BackupEncryptionScreen::openAuditLog));
}

// Under the schedule's tile: the interval with "Run now", the schedule's
// line and the note shown while the key is not kept between sessions.
QWidget* BackupEncryptionScreen::buildScheduleSettings() {
  scheduleSettings_ = new QWidget;
  scheduleSettings_->setObjectName(QStringLiteral("encryption.scheduleSettings"));
  auto* settings = new QVBoxLayout(scheduleSettings_);
  settings->setContentsMargins(0, 0, 0, 0);
  settings->setSpacing(spacing::s);
  auto* every = new QHBoxLayout;
  every->setSpacing(spacing::s);
  auto* everyLabel = new QLabel(QStringLiteral("Every:"));
  everyLabel->setFont(AppTheme::font(13));
  interval_ = new QComboBox;
  interval_->setObjectName(QStringLiteral("encryption.interval"));
  interval_->setAccessibleName(QStringLiteral("Rotation interval"));
  // The day count is kept as item data beside the label. Saving reads it back with itemData() and
  // drawSchedule() finds the entry with findData(), so the labels can be reworded without
  // affecting the stored value.
  for (int days : kIntervalChoices) interval_->addItem(intervalLabel(days), days);
  everyLabel->setBuddy(interval_);
  // QComboBox::activated fires for a choice by the user, not for setCurrentIndex(), so redrawing
  // the box does not save a schedule. `true` is right here because the box is visible only while
  // the schedule is on.
  connect(interval_, &QComboBox::activated, this,
          [this](int index) { setSchedule(interval_->itemData(index).toInt(), true); });
  runNow_ = makeButton(QStringLiteral("encryption.runNow"), QStringLiteral("Run now"));
  // Goes through the same confirmations as the rotate tile; the schedule itself starts nothing
  // from this page.
  connect(runNow_, &QPushButton::clicked, this, &BackupEncryptionScreen::rotateDek);
  every->addWidget(everyLabel);
  every->addWidget(interval_);
  every->addWidget(runNow_);
  every->addStretch(1);
  settings->addLayout(every);
  scheduleLine_ = new QLabel;
  scheduleLine_->setObjectName(QStringLiteral("encryption.scheduleLine"));
  scheduleLine_->setFont(AppTheme::font(12));
  scheduleLine_->setProperty("muted", true);
  settings->addWidget(scheduleLine_);
  scheduleNote_ = new QLabel(QStringLiteral(
      "Stay unlocked between sessions is off — the background service cannot continue an interrupted rotation."));
  scheduleNote_->setObjectName(QStringLiteral("encryption.scheduleNote"));
  scheduleNote_->setWordWrap(true);
  scheduleNote_->setFont(AppTheme::font(12));
  // darker(130) divides the colour's HSV value by 1.3: a value of 255 becomes about 196.
  scheduleNote_->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::warning().darker(130).name()));
  settings->addWidget(scheduleNote_);
  return scheduleSettings_;
}

void BackupEncryptionScreen::setTabOrderOfControls() {
  // The app bar's Refresh comes first by itself: the bar is placed above the
  // page when it is pushed, and until then it is in no window of the page.
  QWidget* previous = statusBanner_->button();
  // Listed in the order the controls stand on the page. Controls for different conditions share
  // one chain, since Tab passes over hidden and disabled widgets, so the chain need not be rebuilt
  // when the condition changes.
  for (QWidget* next : std::initializer_list<QWidget*>{resumeRotation_, abortRotation_,
           setTile_->control(), importTile_->control(), unlockTile_->control(), staySwitch_,
           changeTile_->control(), rotateTile_->control(), scheduleSwitch_, interval_, runNow_, lockTile_->control(),
           auditTile_->control(), reset_}) {
    // Each call links one pair, so the chain is whole only if `previous` moves on every turn.
    setTabOrder(previous, next);
    previous = next;
  }
}

// Reads everything afresh on a worker and replaces the page's state in one step. Runs at
// construction, from the Refresh button, after most actions and when a page opened from here
// closes.
void BackupEncryptionScreen::refresh() {
  if (closed_) return;
  loading_ = true;
  draw();
  // Numbers the reloads so that only the latest answer counts. If reloads 1 and 2 are both under
  // way and 1 answers last, 1 no longer equals reloadSeq_ and its older state is dropped.
  const int seq = ++reloadSeq_;
  // The worker fills this separate object and leaves state_ alone, so draw() cannot meet a
  // half-read state. The completion copies it over as a whole.
  auto read = std::make_shared<EncryptionPageState>();
  const EncryptionSeams services = services_;
  context().bridge.call(
      [services, read] {
        EncryptionKeyService& keys = services.keyService();
        // The key service's reads stand outside the try blocks on purpose of the result: if one
        // throws, the whole reload counts as failed, because without them the page's condition is
        // unknown.
        read->configured = keys.isConfigured();
        read->backgroundAllowed = keys.isBackgroundRotationAllowed();
        read->unlocked = keys.isUnlocked();
        read->wrappedKey = keys.masterKeyEnvelope().has_value();
        read->keystoreProblem = keys.keystoreProblem();
        // The rotation's reads fail soft: the page then shows no banner and
        // an unscheduled rotation.
        try {
          read->rotation = services.rotationService().status();
          read->rotationRunningHere = services.rotationService().runningHere();
        } catch (...) {
          AppStateBridge::logError(std::current_exception());
        }
        // A block of its own, so that a failure to read the rotation's status does not also cost
        // the schedule.
        try {
          read->schedule = services.rotationService().getSchedule();
        } catch (...) {
          AppStateBridge::logError(std::current_exception());
        }
      },
      this,
      [this, seq, read](std::exception_ptr error) {
        // Leaves loading_ set when the answer is outdated: the newer reload is still under way and
        // will clear it.
        if (closed_ || seq != reloadSeq_) return;
        // After a failure state_ keeps what the last good reload gave, so the page shows that
        // again under the error message.
        if (error) {
          context().presenter.showMessage(QStringLiteral("Failed to read the encryption state: ") + errorText(error),
                                          MessageKind::error);
        } else {
          state_ = *read;
        }
        // Cleared on both paths; otherwise a failed read would leave the ring on the page in place
        // of its controls.
        loading_ = false;
        draw();
      });
}

// Can be called at any point, as it derives everything from the fields. While loading it swaps the
// body for the ring and stops, leaving the hidden widgets out of date until the draw() at the end
// of the reload. While busy the body stays visible with its controls disabled.
void BackupEncryptionScreen::draw() {
  const bool enabled = !busy_;
  refresh_->setEnabled(!loading_ && !busy_);
  ring_->setVisible(loading_);
  scroll_->setVisible(!loading_);
  if (loading_) return;

  const EncryptionCondition c = condition();
  const StatusBannerText banner = statusBannerText(c);
  // The last branch covers notConfigured, which gets the error colour; the icon below is chosen in
  // the same way.
  const QColor colour = c == EncryptionCondition::unlocked  ? AppTheme::success()
                        : c == EncryptionCondition::locked ? AppTheme::warning()
                                                           : AppTheme::error();
  const QString icon = c == EncryptionCondition::unlocked  ? QStringLiteral("verified_user")
                       : c == EncryptionCondition::locked ? QStringLiteral("lock")
                                                          : QStringLiteral("gpp_maybe");
  // Locked because the cached key could not be read: said, with the way out.
  const QString text = c == EncryptionCondition::locked && state_.keystoreProblem
                           ? banner.text + QStringLiteral(" ") + QString::fromStdString(*state_.keystoreProblem)
                           : banner.text;
  statusBanner_->setState(colour, icon, banner.title, text, banner.button);
  statusBanner_->button()->setEnabled(enabled);

  // A status may be present for a rotation that is not active, so both parts are needed. The
  // dereference further down relies on this test.
  const bool rotating = state_.rotation && state_.rotation->active;
  rotationBanner_->setVisible(rotating);
  if (rotating) {
    rotationBanner_->setState(AppTheme::brand(), QStringLiteral("sync"), QStringLiteral("DEK rotation in progress"),
                              rotationBannerText(*state_.rotation, state_.backgroundAllowed,
                                                 state_.rotationRunningHere));
  }
  // After any restart the open rotation offers its way on and its way back.
  rotationActions_->setVisible(rotating && !state_.rotationRunningHere && c != EncryptionCondition::notConfigured);
  // A second rotation while one is open would be refused: it is not
  // offered, and the row says why.
  const QString refusal = rotating ? rotateRowDescription(true) : QString();
  rotateTile_->setDescription(rotateRowDescription(rotating));
  rotateTile_->control()->setToolTip(refusal);
  runNow_->setToolTip(refusal);
  runNow_->setEnabled(enabled && !rotating);
  resumeRotation_->setEnabled(enabled);
  abortRotation_->setEnabled(enabled);

  const bool notConfigured = c == EncryptionCondition::notConfigured;
  const bool unlocked = c == EncryptionCondition::unlocked;
  setTile_->setVisible(notConfigured);
  importTile_->setVisible(notConfigured);
  unlockTile_->setVisible(c == EncryptionCondition::locked);
  // These tiles need the key, so they show only when unlocked. Before set-up the card offers Set,
  // Import and the audit log; when locked, Unlock and the audit log.
  for (ActionTile* t : {stayTile_, changeTile_, rotateTile_, scheduleTile_, lockTile_}) t->setVisible(unlocked);
  auditTile_->setVisible(true);
  changeTile_->setDescription(changeRowDescription(state_.wrappedKey));
  bool first = true;
  for (ActionTile* t : {setTile_, importTile_, unlockTile_, stayTile_, changeTile_, rotateTile_, scheduleTile_,
                        lockTile_, auditTile_}) {
    // isHidden() tells whether the tile itself was hidden, whereas isVisible() would also be false
    // for each tile as long as the page or its scroll area is not shown. When locked, Unlock comes
    // first and gets no divider, and the audit tile gets one.
    if (t->isHidden()) continue;
    t->divider()->setVisible(!first);
    first = false;
    // The rotate tile needs its own exception here, since this loop would otherwise enable its
    // button again during an open rotation.
    if (t->control()) t->control()->setEnabled(enabled && !(t == rotateTile_ && rotating));
  }
  {
    // Without the blocker, setting the switch from the state would emit toggled and run
    // setBackgroundRotation() as if the user had clicked, which reloads and draws again.
    const QSignalBlocker block(staySwitch_);
    staySwitch_->setChecked(state_.backgroundAllowed);
  }
  drawSchedule();
  reset_->setEnabled(enabled);
}

void BackupEncryptionScreen::drawSchedule() {
  const bool scheduled = state_.schedule && state_.schedule->enabled;
  {
    // Blocked for the same reason as the stay switch: the toggled handler would save a schedule
    // during a redraw.
    const QSignalBlocker block(scheduleSwitch_);
    scheduleSwitch_->setChecked(scheduled);
  }
  scheduleSettings_->setVisible(scheduled);
  interval_->setEnabled(!busy_);
  runNow_->setEnabled(!busy_ && !(state_.rotation && state_.rotation->active));
  // Also protects the dereference of state_.schedule below, since `scheduled` is true only when
  // there is a value. The settings were hidden above, so their old contents do not show.
  if (!scheduled) return;
  {
    const QSignalBlocker block(interval_);
    // The stored interval goes through shownInterval() before the lookup, as the switch's handler
    // does on saving. findData() gives -1 for a number that is not among the items, and that would
    // leave the box without a selection.
    interval_->setCurrentIndex(interval_->findData(shownInterval(storedInterval(state_.schedule))));
  }
  scheduleLine_->setText(scheduleStatusLine(*state_.schedule, now_()));
  scheduleNote_->setVisible(!state_.backgroundAllowed);
}

// Pushes a new page and returns it. On closing, the page is marked closed before `onClosed` runs,
// so answers still on their way from workers no longer touch it. The QPointer covers a page
// already destroyed by then; `onClosed` still runs in that case, if one was given.
BackupEncryptionScreen* openBackupEncryption(PageContext& context, std::function<void()> onClosed,
                                             std::function<SystemTime()> now) {
  auto* page = new BackupEncryptionScreen(context, std::move(now));
  QPointer<BackupEncryptionScreen> guard(page);
  context.presenter.push(page, QStringLiteral("Backup Encryption"), [guard, onClosed = std::move(onClosed)] {
    if (guard) guard->markClosed();
    if (onClosed) onClosed();
  });
  return page;
}

}  // namespace corvane::ui
