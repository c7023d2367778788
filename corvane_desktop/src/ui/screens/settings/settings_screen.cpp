/*
 * Builds the Settings page as one scrolling column of sections and keeps it in step with the
 * application state. The constructor runs the section builders, which create the widgets, connect
 * their callbacks and keep pointers to the widgets that change later. A user's choice travels from
 * a widget callback through write() into the state, while sync() carries values the other way,
 * from the settings snapshot into the widgets. The heartbeat button has its own path: syncNow()
 * starts an attempt, and the callback reports the outcome as a short message.
 */
#include "ui/screens/settings/settings_screen.h"

#include <QtCore/QDateTime>
#include <QtCore/QPointer>
#include <QtCore/QSignalBlocker>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <QtCore/QDebug>

#include <algorithm>
#include <thread>

#include "ui/screens/settings/credential_vault_screen.h"
#include "ui/screens/settings/security_rows.h"
#include "ui/screens/settings/settings_rows.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/formatting.h"
#include "ui/theme/icons.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/toggle_switch.h"

namespace corvane::ui {

namespace {

// Settings are stored as text, so a switch is saved as "1" or "0".
QString flag(bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); }

// The Maximum policy makes the size hint the widest the button may become, so it does not stretch
// across the section's column. Without an icon name the button stays text only.
QPushButton* outlined(const QString& name, const QString& text, const QString& icon = {}) {
  auto* b = named(pushButton(text), name);
  if (!icon.isEmpty()) b->setIcon(QIcon(iconPixmap(icon, 18, AppTheme::brand())));
  b->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  return b;
}

// "Change Encryption Mode": this version has one mode, so nothing changes;
// "Switch" closes the dialog like "Cancel".
QDialog* makeChangeModeDialog() {
  // The dialog has no parent, so nothing in this function owns it; the caller passes it on to the
  // presenter.
  auto* dialog = new QDialog;
  dialog->setObjectName(QStringLiteral("settings.changeModeDialog"));
  dialog->setWindowTitle(QStringLiteral("Change Encryption Mode"));
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(14);
  auto* title = new QLabel(QStringLiteral("Change Encryption Mode"));
  title->setFont(AppTheme::font(18, QFont::DemiBold));
  layout->addWidget(title);
  auto* text = new QLabel(QStringLiteral("Zero-knowledge is the only encryption mode in this version; nothing is changed."));
  text->setObjectName(QStringLiteral("settings.changeModeDialog.text"));
  text->setWordWrap(true);
  text->setMinimumWidth(360);
  layout->addWidget(text);
  auto* buttons = new QDialogButtonBox;
  auto* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  // "Switch" carries the reject role too, so the dialog cannot end as accepted whichever button is
  // pressed.
  auto* change = buttons->addButton(QStringLiteral("Switch"), QDialogButtonBox::RejectRole);
  change->setProperty("filled", true);
  // Push buttons inside a QDialog are auto-default unless told otherwise, which would let Enter
  // press whichever one has the focus.
  cancel->setAutoDefault(false);
  change->setAutoDefault(false);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  QObject::connect(change, &QPushButton::clicked, dialog, &QDialog::reject);
  layout->addWidget(buttons);
  return dialog;
}

// The note describes both positions of the switch because it is added once and sync() does not
// change it. If the upload or read limits of either mode change, this text has to be changed by
// hand.
QString performanceText() {
  return QStringLiteral(
      "OFF (recommended): backups run at lowered process and disk-I/O priority; server backups upload one chunk at "
      "a time to cloud destinations (four to local and network folders) and read one virtual disk at a time, so the "
      "rest of your machine stays snappy while a backup is in progress.\n\n"
      "ON: backups run at normal priority; server backups upload up to four chunks in parallel (sixteen to folders) "
      "and read two virtual disks at a time. Best for after-hours runs or dedicated backup servers.\n\n"
      "File backups use \"Parallel files during backup\" below in both modes.");
}

}  // namespace

SettingsScreen::SettingsScreen(PageContext& context, QWidget* parent, std::function<int()> cpuCount)
    : Page(context, QStringLiteral("screen.settings"), parent), cpuCount_(std::move(cpuCount)) {
  // An empty std::function throws when called, so the fallback must be in place before
  // performanceSection() asks for the count. hardware_concurrency() may answer 0 when the number
  // is unknown; that becomes 1, for which the parallelism row still shows 3.
  if (!cpuCount_) cpuCount_ = [] { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); };
  setAccessibleName(QStringLiteral("Settings"));
  auto* layout = addScrollingColumn(QStringLiteral("settings"), {24, 24, 24, 24}, 16).column;
  auto* title = new QLabel(QStringLiteral("Settings"));
  title->setObjectName(QStringLiteral("screen.settings.title"));
  title->setFont(AppTheme::font(24, QFont::Bold));
  layout->addWidget(title);
  layout->addSpacing(4);
  // The order of these calls is the order of the sections down the page, and Tab visits them in
  // the same order. encryptionSection() also has to come before securitySection(), whose handler
  // fills a label made by the former.
  layout->addWidget(accountSection());
  layout->addWidget(encryptionSection());
  layout->addWidget(securitySection());
  layout->addWidget(notificationsSection());
  // This section is a widget class of its own that receives only the page context; sync() does not
  // update it.
  service_ = new ServiceSection(context);
  layout->addWidget(service_);
  layout->addWidget(applicationSection());
  layout->addWidget(performanceSection());
  layout->addWidget(connectivitySection());
  // sync() uses the widget pointers without checking them, so it has to stay after the last
  // builder. The virtual call reaches this class's own version because its constructor is the one
  // running.
  sync();
}

QWidget* SettingsScreen::accountSection() {
  auto* section = new SettingsSection(QStringLiteral("settings.account"), QStringLiteral("person"),
                                      QStringLiteral("Account"));
  // The tiles are created without values; sync() fills them in.
  email_ = new InfoTile(QStringLiteral("settings.email"), QStringLiteral("Email"));
  storage_ = new InfoTile(QStringLiteral("settings.storage"), QStringLiteral("Storage"));
  section->addWidget(email_);
  section->addWidget(storage_);
  section->addSpacing(4);
  auto* logOut = outlined(QStringLiteral("settings.logout"), QStringLiteral("Log Out"));
  // arg() replaces both %1 markers with the one colour, so text and border match.
  logOut->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: 1px solid %1; }").arg(AppTheme::error().name()));
  // The click logs out directly; the page asks for no confirmation first.
  connect(logOut, &QPushButton::clicked, this, [this] { state().logout(); });
  section->addWidget(logOut);
  return section;
}

QWidget* SettingsScreen::encryptionSection() {
  auto* section = new SettingsSection(QStringLiteral("settings.encryption"), QStringLiteral("lock"),
                                      QStringLiteral("Encryption"));
  mode_ = new InfoTile(QStringLiteral("settings.mode"), QStringLiteral("Mode"));
  section->addWidget(mode_);
  // The note starts empty and sync() does not set it directly. Its text comes from the handler
  // that securitySection() connects to the key row's state changes.
  modeText_ = section->addNote(QStringLiteral("settings.mode.text"), QString(), 12);
  section->addSpacing(4);
  auto* change = outlined(QStringLiteral("settings.changeMode"), QStringLiteral("Change Encryption Mode"));
  // The dialog is built anew for each click, so no state carries over from one opening to the
  // next.
  connect(change, &QPushButton::clicked, this, [this] { context().presenter.ask(makeChangeModeDialog(), {}); });
  section->addWidget(change);
  return section;
}

QWidget* SettingsScreen::securitySection() {
  auto* section = new SettingsSection(QStringLiteral("settings.security"), QStringLiteral("shield"),
                                      QStringLiteral("Security"));
  keyRow_ = new BackupEncryptionRow(context());
  connect(keyRow_, &BackupEncryptionRow::stateChanged, this, [this] {
    // A locked key counts as configured: a passphrase exists even though the key is not held at
    // the moment, so the text must not say that none is set.
    if (modeText_) modeText_->setText(encryptionModeText(keyRow_->state() == KeyRowState::unlocked ||
                                                         keyRow_->state() == KeyRowState::locked));
  });
  section->addWidget(keyRow_);
  section->addDivider();
  section->addNote(QStringLiteral("settings.vault.text"),
                   QStringLiteral("Encrypted local storage for SQL Server logins and other credentials that can't be "
                                  "handled by Windows authentication."));
  section->addSpacing(4);
  auto* vault = outlined(QStringLiteral("settings.vault"), QStringLiteral("Manage SQL Credentials"), QStringLiteral("key"));
  connect(vault, &QPushButton::clicked, this, [this] { openCredentialVault(context()); });
  section->addWidget(vault);
  return section;
}

QWidget* SettingsScreen::notificationsSection() {
  auto* section = new SettingsSection(QStringLiteral("settings.notifications"), QStringLiteral("notifications"),
                                      QStringLiteral("Notifications"));
  // The callback serves the user's own clicks. sync() also sets the switch, and that must not come
  // back here as a write, or showing a value would store it again.
  notifySuccess_ = new ToggleTile(QStringLiteral("settings.notifySuccess"), QStringLiteral("Backup success notifications"),
                                  [this](bool on) { write("notify_on_success", flag(on)); });
  notifyFailure_ = new ToggleTile(QStringLiteral("settings.notifyFailure"), QStringLiteral("Backup failure alerts"),
                                  [this](bool on) { write("notify_on_failure", flag(on)); });
  notifyWarning_ = new ToggleTile(QStringLiteral("settings.notifyWarning"), QStringLiteral("Storage warning alerts"),
                                  [this](bool on) { write("notify_on_warning", flag(on)); });
  notifyWarning_->setToolTip(QStringLiteral("Stored with your settings; nothing raises storage warnings in this version."));
  // Nothing detects ransomware in this version: the row says so and stays off.
  auto* ransomware = new ToggleTile(QStringLiteral("settings.ransomware"),
                                    QStringLiteral("Ransomware detection alerts (not available in this version)"), {});
  // The empty callback above gives this switch no setting to write, and no member points to it
  // because sync() has nothing to show in it.
  ransomware->setValue(false);
  section->addWidget(notifySuccess_);
  section->addWidget(notifyFailure_);
  section->addWidget(notifyWarning_);
  section->addWidget(ransomware);
  section->addDivider();
  emails_ = new NotificationEmails([this](const QStringList& list) { write("notification_emails", list.join(',')); });
  section->addWidget(emails_);
  return section;
}

QWidget* SettingsScreen::applicationSection() {
  auto* section = new SettingsSection(QStringLiteral("settings.application"), QStringLiteral("tune"),
                                      QStringLiteral("Application"));
  startOnBoot_ = new ToggleTile(QStringLiteral("settings.startOnBoot"), QStringLiteral("Start in tray at user login"),
                                [this](bool on) { write("start_on_boot", flag(on)); });
  section->addWidget(startOnBoot_);
  section->addNote(QStringLiteral("settings.startOnBoot.text"),
                   startOnBootNote(thisHostSystem()), 11, 40);
  minimizeToTray_ = new ToggleTile(QStringLiteral("settings.minimizeToTray"), QStringLiteral("Minimize to system tray"),
                                   [this](bool on) { write("minimize_to_tray", flag(on)); });
  section->addWidget(minimizeToTray_);
  requireLogin_ = new ToggleTile(QStringLiteral("settings.requireLogin"), QStringLiteral("Show login screen on startup"),
                                 [this](bool on) { write("require_login_each_session", flag(on)); });
  section->addWidget(requireLogin_);
  section->addNote(QStringLiteral("settings.requireLogin.text"),
                   QStringLiteral("When ON, you'll be asked to sign in every time the desktop app launches. Off by "
                                  "default. Useful on a shared machine, or if you prefer an explicit auth checkpoint "
                                  "at every session start."),
                   11, 40);
  section->addSpacing(4);
  // Only English and the light theme exist in this version: both show, fixed.
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  const QString onlyOne = QStringLiteral("Only English and the light theme are available in this version.");
  // The lambda captures the layout and the tooltip text by reference, which is fine because it is
  // only called inside this function. The box is disabled and has a single item, so it needs
  // neither a handler nor a line in sync().
  auto addFixed = [&](const QString& label, const QString& name, const QString& value) {
    auto* text = new QLabel(label);
    text->setFont(AppTheme::font(13));
    line->addWidget(text);
    auto* box = new QComboBox;
    box->setObjectName(name);
    box->addItem(value);
    box->setEnabled(false);
    box->setToolTip(onlyOne);
    box->setAccessibleName(label);
    text->setBuddy(box);
    line->addWidget(box);
  };
  addFixed(QStringLiteral("Language:"), QStringLiteral("settings.language"), QStringLiteral("English"));
  line->addSpacing(24);
  addFixed(QStringLiteral("Theme:"), QStringLiteral("settings.theme"), QStringLiteral("Light"));
  line->addStretch(1);
  // The tooltip is set on the row as well, so it also appears over the labels and the gaps between
  // the boxes.
  row->setToolTip(onlyOne);
  section->addWidget(row);
  return section;
}

QWidget* SettingsScreen::performanceSection() {
  auto* section = new SettingsSection(QStringLiteral("settings.performance"), QStringLiteral("speed"),
                                      QStringLiteral("Performance"));
  performance_ = new ToggleTile(QStringLiteral("settings.performanceMode"),
                                QStringLiteral("Performance mode (max throughput)"), [this](bool on) {
                                  // This setting is stored as a word, not as "1" or "0". sync()
                                  // compares with "performance" exactly, so the two places must
                                  // use the same spelling, and any other stored text shows the
                                  // switch as off.
                                  write("backup_performance_mode",
                                        on ? QStringLiteral("performance") : QStringLiteral("background"));
                                });
  section->addWidget(performance_);
  section->addNote(QStringLiteral("settings.performanceMode.text"), performanceText(), 11, 40);
  section->addDivider(12);
  // The processor count is asked here, once, so the slider's range stays fixed for the life of the
  // page. The value arrives as text because it is either a number or the empty text that stands
  // for automatic.
  parallelism_ = new ParallelismRow(cpuCount_(), [this](const QString& value) { write("backup_parallelism", value); });
  section->addWidget(parallelism_);
  return section;
}

QWidget* SettingsScreen::connectivitySection() {
  auto* section = new SettingsSection(QStringLiteral("settings.connectivity"), QStringLiteral("cell_tower"),
                                      QStringLiteral("Connectivity"));
  section->addNote(QStringLiteral("settings.connectivity.text"),
                   QStringLiteral("How often this agent checks in with the server to update its online status and poll "
                                  "for pending directives from the Restore Assistant. Shorter intervals mean fresher "
                                  "status in the portal but more network chatter."));
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 4, 0, 4);
  auto* label = new QLabel(QStringLiteral("Heartbeat interval:"));
  label->setFont(AppTheme::font(13));
  line->addWidget(label);
  interval_ = new QComboBox;
  interval_->setObjectName(QStringLiteral("settings.interval"));
  interval_->setAccessibleName(QStringLiteral("Heartbeat interval"));
  // Each item carries its minutes as data. The handler below and sync() work with that data, so
  // labels can be reworded and options reordered without touching either.
  for (int minutes : heartbeatIntervalOptions()) interval_->addItem(heartbeatIntervalLabel(minutes), minutes);
  label->setBuddy(interval_);
  line->addWidget(interval_);
  line->addStretch(1);
  // activated is emitted when the user picks an item, not when code calls setCurrentIndex(), so
  // the selection made by sync() does not end up here as a write.
  connect(interval_, &QComboBox::activated, this, [this](int index) {
    const QVariant minutes = interval_->itemData(index);
    // itemData() answers an invalid QVariant for an index outside the list; 60 is stored then,
    // since toInt() on it would give 0.
    write("heartbeat_interval_minutes", QString::number(minutes.isValid() ? minutes.toInt() : 60));
  });
  section->addWidget(row);
  lastHeartbeat_ = new InfoTile(QStringLiteral("settings.lastHeartbeat"), QStringLiteral("Last heartbeat"));
  section->addWidget(lastHeartbeat_);
  section->addSpacing(4);
  syncNow_ = outlined(QStringLiteral("settings.syncNow"), QStringLiteral("Sync now"), QStringLiteral("sync"));
  // No layout holds the ring. sync() places it over the button's icon area and shows it only while
  // a heartbeat is running.
  syncRing_ = new ProgressRing(context().bridge, 14, syncNow_);
  syncRing_->hide();
  connect(syncNow_, &QPushButton::clicked, this, [this] { syncNow(); });
  section->addWidget(syncNow_);
  return section;
}

// Widget callbacks on this page store their settings through here. Qt does not support exceptions
// leaving a slot, so a std::exception ends in the log instead of travelling into the event loop.
// The log line gives the key and the error but not the value.
void SettingsScreen::write(const char* key, const QString& value) {
  // Stored at once; a failure leaves the old value shown (the state logs it).
  try {
    state().updateSetting(key, value.toStdString());
  } catch (const std::exception& e) {
    qWarning().noquote() << "SettingsScreen: storing" << key << "failed:" << e.what();
  }
}

void SettingsScreen::syncNow() {
  // A click during a running heartbeat is dropped without a message. The button is disabled only
  // once sync() has run, so the disabled state alone does not cover a click that comes before it.
  if (state().heartbeatInFlight()) return;
  // The answer may arrive after the page is gone. QPointer turns null when the page is destroyed,
  // so the callback leaves before it touches the page or its presenter, and no message appears.
  QPointer<SettingsScreen> self(this);
  state().sendHeartbeatNow([self](const AppState::HeartbeatAttempt& attempt) {
    if (!self) return;
    using Outcome = AppState::HeartbeatAttempt::Outcome;
    Presenter& presenter = self->context().presenter;
    const auto two = std::chrono::seconds(2);
    // Without a default branch, compilers that warn about unhandled enumerators point here when an
    // outcome is added.
    switch (attempt.outcome) {
      case Outcome::answered:
        presenter.showMessage(QStringLiteral("Status synced to portal."), MessageKind::success, two);
        break;
      case Outcome::notRegistered:
        presenter.showMessage(QStringLiteral("Not synced: this device is not registered yet."), MessageKind::neutral,
                              two);
        break;
      case Outcome::alreadyRunning:
        presenter.showMessage(QStringLiteral("A sync is already under way."), MessageKind::neutral, two);
        break;
      case Outcome::failed:
        presenter.showMessage(QStringLiteral("Sync failed: ") + QString::fromStdString(attempt.error),
                              MessageKind::error, std::chrono::seconds(4));
        break;
    }
  });
}

void SettingsScreen::sync() {
  const AppSettings& s = state().settings();
  // A missing address and an empty one are both shown as "Not logged in".
  email_->setValue(s.userEmail && !s.userEmail->empty() ? QString::fromStdString(*s.userEmail)
                                                         : QStringLiteral("Not logged in"));
  // 1536 bytes used with a limit of 0 reads "1.5 KB / 0 B"; a zero limit gets no special wording.
  storage_->setValue(formatBytes(s.storageUsedBytes) + QStringLiteral(" / ") + formatBytes(s.storageLimitBytes));
  mode_->setValue(QString::fromStdString(s.encryptionMode));
  // The key can be locked or unlocked elsewhere while the page is open, so the row is rendered
  // again at each sync.
  keyRow_->render();
  notifySuccess_->setValue(s.notifyOnSuccess);
  notifyFailure_->setValue(s.notifyOnFailure);
  notifyWarning_->setValue(s.notifyOnWarning);
  QStringList emails;
  for (const std::string& e : s.notificationEmails) emails.append(QString::fromStdString(e));
  emails_->setList(emails);
  startOnBoot_->setValue(s.startOnBoot);
  minimizeToTray_->setValue(s.minimizeToTray);
  requireLogin_->setValue(s.requireLoginEachSession);
  performance_->setValue(s.backupPerformanceMode == "performance");
  // The stored number is passed on as it is, possibly absent or out of range; choosing automatic
  // and clamping are left to the row.
  parallelism_->setStored(s.backupParallelism);
  {
    const QSignalBlocker quiet(interval_);
    // The stored minutes need not be one of the options: 45 selects "30 minutes", while the
    // setting itself stays 45 until the user picks something. The lookup succeeds because
    // closestIntervalOption() answers one of the values added as item data.
    interval_->setCurrentIndex(interval_->findData(closestIntervalOption(s.heartbeatIntervalMinutes)));
  }
  const auto last = state().lastHeartbeatAt();
  // The age is worked out at the moment of the sync, so the text moves on only when sync() runs
  // again.
  lastHeartbeat_->setValue(
      last ? timeAgo(QDateTime::fromMSecsSinceEpoch(
                 std::chrono::duration_cast<std::chrono::milliseconds>(last->time_since_epoch()).count()))
           : QStringLiteral("Never"));
  const bool inFlight = state().heartbeatInFlight();
  syncNow_->setEnabled(!inFlight);
  syncNow_->setText(inFlight ? QStringLiteral("Syncing…") : QStringLiteral("Sync now"));
  // A blank icon keeps the text where it was while the ring stands in.
  QPixmap blank(18, 18);
  // A new QPixmap has undefined contents, so it must be filled before use. It is 18 by 18 like the
  // real icon, which is what keeps the text in place.
  blank.fill(Qt::transparent);
  syncNow_->setIcon(QIcon(inFlight ? blank : iconPixmap(QStringLiteral("sync"), 18, AppTheme::brand())));
  syncRing_->setVisible(inFlight);
  // The height is read at each sync, so the ring stays centred if the button's size changes: in a
  // button 36 high, a ring 14 high sits at y = 11.
  if (inFlight) syncRing_->move(20, (syncNow_->height() - syncRing_->height()) / 2);
}

}  // namespace corvane::ui
