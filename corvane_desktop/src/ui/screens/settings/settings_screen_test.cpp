// The Settings page through its widgets, inside the real main window over the
// real state and the account-backend stand-in: what each control shows,
// which key each writes (once, and never back from a shown value), the
// parallelism and interval tables, the address list, the key row's four
// states, the inert mode dialog, "Sync now" and a picture of the page.
#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <QtTest/QTest>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QSlider>
#include <QtWidgets/QToolButton>

#include "ui/app/main_shell.h"
#include "ui/screens/encryption/encryption_test_fixture.h"
#include "ui/screens/settings/security_rows.h"
#include "ui/screens/settings/settings_rows.h"
#include "ui/screens/settings/settings_screen.h"
#include "ui/widgets/toggle_switch.h"

namespace corvane::ui::testing {
namespace {

// Runs the page inside the started application and counts setting writes in the database, so a
// test can tell a single store from a value that is shown and then written back.
class SettingsScreenTest : public EncryptionPagesTest {
 protected:
  SettingsScreen* openSettings() {
    startEncryptionApp();
    click(QStringLiteral("nav.settings"));
    pump();
    // EXPECT is used because ASSERT needs a function that returns void; on a wrong page the test
    // records the failure and gets a null pointer.
    auto* screen = qobject_cast<SettingsScreen*>(app().mainShell()->currentPage());
    EXPECT_NE(screen, nullptr);
    // Every write of a setting row, counted by the database itself.
    db_.db().execute("CREATE TABLE IF NOT EXISTS setting_writes (key TEXT)");
    // The trigger is created after the page has opened, so writes made during start-up are not
    // counted. It reacts to inserts only; a store done with a plain UPDATE would go unnoticed.
    db_.db().execute(
        "CREATE TRIGGER IF NOT EXISTS count_setting_writes AFTER INSERT ON settings "
        "BEGIN INSERT INTO setting_writes VALUES (NEW.key); END");
    return screen;
  }
  // Writes of `key` since the page opened.
  int writes(const std::string& key) {
    // COUNT answers one row even when nothing matches, so front() has a row to read and an
    // unwritten key gives 0.
    return static_cast<int>(
        db_.db().query("SELECT COUNT(*) AS n FROM setting_writes WHERE key = ?", {key}).front()["n"].get<std::int64_t>());
  }
  // "(absent)" tells a key that does not exist from one that holds the empty text, a difference
  // the parallelism setting depends on.
  std::string stored(const std::string& key) { return db_.getSetting(key).value_or("(absent)"); }
  // A missing label yields a text that fails the comparison, rather than a null pointer that would
  // end the whole run.
  QString text(const QString& name) {
    auto* label = find<QLabel>(name);
    return label ? label->text() : QStringLiteral("(missing)");
  }
};

TEST_F(SettingsScreenTest, SectionsInOrderShowTheSnapshot) {
  openSettings();
  // After the start-up's profile read, which stores the account's own figures.
  appState().updateSetting("user_email", "owner@example.com");
  // 1536 / 1024 = 1.5, which gives "1.5 KB" below; the zero limit checks that "0 B" is printed as
  // it is.
  appState().updateSetting("storage_used_bytes", "1536");
  appState().updateSetting("storage_limit_bytes", "0");
  pump();
  const QStringList order = {"settings.account",  "settings.encryption", "settings.security",
                             "settings.notifications", "settings.service", "settings.application",
                             "settings.performance", "settings.connectivity"};
  // Starting at -1 lets the first section sit at y = 0. After that each section must lie strictly
  // below the one before it.
  int lastY = -1;
  for (const QString& name : order) {
    SCOPED_TRACE(name.toStdString());
    QWidget* section = find(name);
    ASSERT_NE(section, nullptr);
    EXPECT_GT(section->y(), lastY);
    lastY = section->y();
  }
  EXPECT_EQ(text("settings.email.value"), "owner@example.com");
  EXPECT_EQ(text("settings.storage.value"), "1.5 KB / 0 B");
  EXPECT_EQ(text("settings.mode.value"), "zero-knowledge");
  EXPECT_NE(text("settings.lastHeartbeat.value"), "Never");  // start-up's heartbeat was answered
  EXPECT_EQ(find<QComboBox>("settings.language")->currentText(), "English");
  EXPECT_FALSE(find<QComboBox>("settings.theme")->isEnabled());
  auto* ransomware = find<ToggleSwitch>("settings.ransomware.switch");
  EXPECT_FALSE(ransomware->isEnabled());
  EXPECT_FALSE(ransomware->isChecked());
  shot(nullptr, "settings/top");
  auto* content = find("settings.content");
  // The content widget is drawn at its full hinted height, so the picture also holds the sections
  // that would be scrolled out of view.
  shoot(content, "settings/whole", QSize(1000, content->sizeHint().height()));

  // The address is emptied, not removed, which covers the second way to arrive at "Not logged in".
  appState().updateSetting("user_email", "");
  pump();
  EXPECT_EQ(text("settings.email.value"), "Not logged in");
}

// Each control writes its own key once; a change made in the state shows
// without a write back.
TEST_F(SettingsScreenTest, EachChoiceWritesItsKeyOnce) {
  // Each switch is clicked once, so the expected value is the opposite of the one it opens with:
  // "0" for those that start on, "1" for the login switch that starts off.
  openSettings();
  struct Case {
    const char* control;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"settings.notifySuccess.switch", "notify_on_success", "0"},
      {"settings.notifyFailure.switch", "notify_on_failure", "0"},
      {"settings.notifyWarning.switch", "notify_on_warning", "0"},
      {"settings.startOnBoot.switch", "start_on_boot", "0"},
      {"settings.minimizeToTray.switch", "minimize_to_tray", "0"},
      {"settings.requireLogin.switch", "require_login_each_session", "1"},
      {"settings.performanceMode.switch", "backup_performance_mode", "performance"},
      {"settings.parallelism.auto", "backup_parallelism", nullptr},  // the auto value, as text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto* toggle = find<ToggleSwitch>(QString::fromLatin1(c.control));
    ASSERT_NE(toggle, nullptr);
    toggle->click();
    pump();
    // Exactly one write after the pump shows that the refresh following the store did not store
    // the value a second time.
    EXPECT_EQ(writes(c.key), 1);
    if (c.value) {
      EXPECT_EQ(stored(c.key), c.value);
    }
  }
  // The expected number depends on the machine running the test, so it is computed from the same
  // processor count that the page uses by default. On 12 processors it is 6.
  EXPECT_EQ(stored("backup_parallelism"),
            std::to_string(parallelismView(std::nullopt, static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))).autoValue));

  auto* interval = find<QComboBox>("settings.interval");
  interval->setCurrentIndex(interval->findData(180));
  // setCurrentIndex() does not emit activated, so the signal the page listens to is sent by hand.
  emit interval->activated(interval->findData(180));
  pump();
  EXPECT_EQ(stored("heartbeat_interval_minutes"), "180");
  EXPECT_EQ(writes("heartbeat_interval_minutes"), 1);

  // Straight in the state: shown, nothing written back.
  appState().updateSetting("notify_on_success", "1");
  appState().updateSetting("heartbeat_interval_minutes", "15");
  pump();
  // One write came from the click and one from the line above. A third would mean that showing the
  // value had stored it again.
  EXPECT_EQ(writes("notify_on_success"), 2);
  EXPECT_EQ(writes("heartbeat_interval_minutes"), 2);
  EXPECT_TRUE(find<ToggleSwitch>("settings.notifySuccess.switch")->isChecked());
  // The combo box follows the state from 180 to 15 although nobody picked the item.
  EXPECT_EQ(interval->currentText(), "15 minutes");
  EXPECT_EQ(stored("heartbeat_interval_minutes"), "15");
}

// Values between the options show the nearest one, 1440 shows the largest, and "abc", which is no
// number, is read by the snapshot as 60.
TEST_F(SettingsScreenTest, IntervalShownForStoredValues) {
  openSettings();
  auto* interval = find<QComboBox>("settings.interval");
  const std::pair<const char*, const char*> cases[] = {{"10", "5 minutes (most responsive)"},
                                                       {"45", "30 minutes"},
                                                       {"120", "60 minutes (recommended)"},
                                                       {"1440", "6 hours (least chatty)"},
                                                       {"abc", "60 minutes (recommended)"}};
  int n = 0;
  for (const auto& [value, shown] : cases) {
    SCOPED_TRACE(value);
    appState().updateSetting("heartbeat_interval_minutes", value);
    pump();
    EXPECT_EQ(interval->currentText(), shown);
    // The counter grows by one per case, so a write back in any round makes this and the following
    // comparisons fail.
    EXPECT_EQ(writes("heartbeat_interval_minutes"), ++n);  // the test's own write only
  }
}

TEST_F(SettingsScreenTest, ParallelismForProcessorsAndStoredValues) {
  startEncryptionApp();
  struct Case {
    int cpus;
    const char* stored;  // null: no key
    int value;
    int maximum;
    bool automatic;
  };
  const Case cases[] = {{1, nullptr, 3, 3, true},  {4, nullptr, 3, 8, true},   {12, nullptr, 6, 24, true},
                        {16, nullptr, 8, 32, true}, {4, "0", 1, 8, false},      {16, "0", 1, 32, false},
                        {4, "100", 8, 8, false},    {12, "100", 24, 24, false}, {1, "5", 3, 3, false},
                        {12, "5", 5, 24, false},    {16, "", 8, 32, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cpus) + " / " + (c.stored ? c.stored : "(absent)"));
    // The two kinds of "nothing stored" are kept apart: a null case deletes the row, while an
    // empty text is stored as such. Both must show as automatic, as the last row does with 16
    // processors and the value 8.
    if (c.stored) appState().updateSetting("backup_parallelism", c.stored);
    else db_.db().execute("DELETE FROM settings WHERE key = 'backup_parallelism'", {});
    // The DELETE goes straight to the database, past the state, so without this unrelated change
    // the page would be built from the old snapshot.
    appState().updateSetting("language", "en");  // reloads the snapshot
    // A separate page is built for each case because the processor count is read only during
    // construction. The lambda may refer to the loop's case, which outlives the page.
    SettingsScreen screen(app().pages(), nullptr, [&] { return c.cpus; });
    pump();
    auto* slider = screen.findChild<QSlider*>("settings.parallelism.slider");
    EXPECT_EQ(slider->minimum(), 1);
    EXPECT_EQ(slider->maximum(), c.maximum);
    EXPECT_EQ(slider->value(), c.value);
    // The slider can be moved only in manual mode, so its enabled state is the opposite of
    // automatic.
    EXPECT_EQ(slider->isEnabled(), !c.automatic);
    EXPECT_EQ(screen.findChild<ToggleSwitch*>("settings.parallelism.auto")->isChecked(), c.automatic);
    EXPECT_EQ(screen.findChild<QLabel*>("settings.parallelism.value")->text(), QString::number(c.value));
    // Empty text is turned into no value before the conversion, since std::stoll throws on text
    // without digits.
    EXPECT_EQ(screen.findChild<QLabel*>("settings.parallelism.detail")->text(),
              parallelismView(c.stored && *c.stored ? std::optional<std::int64_t>(std::stoll(c.stored)) : std::nullopt,
                              c.cpus)
                  .detail);
  }
  // Auto off on 12 processors stores 6; on again stores the empty text.
  db_.db().execute("DELETE FROM settings WHERE key = 'backup_parallelism'", {});
  appState().updateSetting("language", "en");
  SettingsScreen screen(app().pages(), nullptr, [] { return 12; });
  pump();
  auto* autoSwitch = screen.findChild<ToggleSwitch*>("settings.parallelism.auto");
  // Leaving automatic stores the value shown at that moment, 12 / 2 = 6, so the slider does not
  // jump when it becomes manual.
  autoSwitch->click();
  pump();
  EXPECT_EQ(db_.getSetting("backup_parallelism").value_or("(absent)"), "6");
  EXPECT_FALSE(autoSwitch->isChecked());
  // Setting the slider from code counts as a change and stores the new number, as moving it by
  // hand would.
  screen.findChild<QSlider*>("settings.parallelism.slider")->setValue(9);
  pump();
  EXPECT_EQ(db_.getSetting("backup_parallelism").value_or("(absent)"), "9");
  autoSwitch->click();
  pump();
  // The key remains, holding the empty text; had it been deleted, the comparison would see
  // "(absent)".
  EXPECT_EQ(db_.getSetting("backup_parallelism").value_or("(absent)"), "");
  EXPECT_TRUE(autoSwitch->isChecked());
  EXPECT_EQ(screen.findChild<QLabel*>("settings.parallelism.value")->text(), "6");
}

TEST_F(SettingsScreenTest, NotificationAddressesThroughTheField) {
  openSettings();
  auto* field = find<QLineEdit>("settings.emails.field");
  // The text goes in as key presses, not through setText(), so the field reacts as it does to a
  // person typing.
  auto add = [&](const QString& typed) {
    field->clear();
    field->setFocus();
    QTest::keyClicks(field, typed);
    click(QStringLiteral("settings.emails.add"));
    pump();
  };
  auto* error = find<QLabel>("settings.emails.error");
  // The surrounding spaces are not stored, and the field is emptied only after the address has
  // been accepted.
  add("  ops@example.com ");
  EXPECT_EQ(stored("notification_emails"), "ops@example.com");
  EXPECT_TRUE(field->text().isEmpty());
  add("ops@example.com");
  EXPECT_EQ(error->text(), "This email is already added");
  EXPECT_EQ(field->text(), "ops@example.com");  // kept
  // The refused address is still in the field, so one more key press is enough to check that the
  // message goes away.
  QTest::keyClicks(field, "x");
  EXPECT_TRUE(error->text().isEmpty());  // typing clears the error
  add("OPS@example.com");
  // The difference in case is enough to make this a second address, and the new one is added at
  // the end.
  EXPECT_EQ(stored("notification_emails"), "ops@example.com,OPS@example.com");
  add("ops@example");
  EXPECT_EQ(error->text(), "Please enter a valid email address");
  shot(find("settings.notifications"), "settings/emails-error", QSize(900, 520));
  // Enter adds too.
  field->clear();
  QTest::keyClicks(field, "night@example.net");
  QTest::keyClick(field, Qt::Key_Return);
  pump();
  EXPECT_EQ(stored("notification_emails"), "ops@example.com,OPS@example.com,night@example.net");
  // A list holding an address twice loses both at one removal.
  appState().updateSetting("notification_emails", "a@x.io,b@x.io,a@x.io");
  pump();
  // The button belongs to the first row, but removal goes by the address and not by the row, so
  // the equal entry in the third row goes with it.
  click(QStringLiteral("settings.emails.row0.remove"));
  pump();
  EXPECT_EQ(stored("notification_emails"), "b@x.io");
}

TEST_F(SettingsScreenTest, KeyRowStatesAndTheModeText) {
  openSettings();
  auto* row = find<BackupEncryptionRow>("settings.keyRow");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->state(), KeyRowState::notConfigured);
  EXPECT_EQ(text("settings.keyRow.state"), "Not configured");
  EXPECT_EQ(text("settings.mode.text"),
            "No passphrase is set, so backups are not encrypted. Set one under Security → Backup Encryption.");

  // The passphrase is set behind the row's back, so the row keeps its old state until check() is
  // called.
  keys_->setPassphrase(kGoodPassphrase);
  // There is no pump between this call and the next two checks; pumping would deliver the worker's
  // answer and the "Checking…" state would be missed.
  row->check();
  EXPECT_EQ(text("settings.keyRow.state"), "Checking…");  // until the worker answers
  EXPECT_FALSE(row->isEnabled());
  pump();
  EXPECT_EQ(text("settings.keyRow.state"), "Unlocked");
  // The text under "Mode" changes with the row's state even though no setting was stored, which
  // tests the connection between the two sections.
  EXPECT_TRUE(text("settings.mode.text").startsWith("Your encryption key is derived from your passphrase."));
  shot(find("settings.security"), "settings/key-unlocked", QSize(900, 260));
  keys_->lock();
  appState().updateSetting("language", "en");  // any change: the held key is read at each render
  pump();
  EXPECT_EQ(text("settings.keyRow.state"), "Locked");

  // Tapping pushes the Backup Encryption page; its close checks again.
  const int before = pushedCount();
  // The number of pushed pages is compared with the count before the click, so the test does not
  // depend on what was pushed earlier.
  QTest::mouseClick(row, Qt::LeftButton);
  pump();
  ASSERT_EQ(pushedCount(), before + 1);
  // The key is unlocked directly while the page is open, so the row can learn of it only from the
  // check that follows the page's closing.
  keys_->unlock(kGoodPassphrase);
  app().pageHost().pop();
  EXPECT_EQ(row->state(), KeyRowState::checking);
  pump();
  EXPECT_EQ(row->state(), KeyRowState::unlocked);
}

TEST_F(SettingsScreenTest, ChangeModeDialogChangesNothing) {
  openSettings();
  click(QStringLiteral("settings.changeMode"));
  pump();
  ASSERT_NE(presenter_.current(), nullptr);
  EXPECT_TRUE(presenter_.journal.back().labels.contains(
      "Zero-knowledge is the only encryption mode in this version; nothing is changed."));
  // "Switch" is the button whose label promises a change, so it is the one pressed here.
  EXPECT_TRUE(presenter_.press("Switch"));
  pump();
  EXPECT_EQ(presenter_.current(), nullptr);
  // The count covers every key, not only the encryption mode, so a stray write of any setting
  // since the page opened would show.
  EXPECT_EQ(db_.db().query("SELECT COUNT(*) AS n FROM setting_writes").front()["n"].get<std::int64_t>(), 0);
  EXPECT_EQ(text("settings.mode.value"), "zero-knowledge");
}

TEST_F(SettingsScreenTest, SyncNowTellsWhatCameOfIt) {
  openSettings();
  auto* button = find<QPushButton>("settings.syncNow");
  button->click();  // not pumped: the heartbeat waits for the worker
  // In flight until the worker runs: disabled, "Syncing…".
  app().mainShell()->currentPage()->sync();
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->text(), "Syncing…");
  pump();
  EXPECT_EQ(lastMessage(), "Status synced to portal.");
  EXPECT_EQ(lastMessageKind(), MessageKind::success);
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(button->text(), "Sync now");

  // The fault applies to a single request, so the next heartbeat fails with status 503. It is
  // added after the first sync, which had to succeed.
  server_->addFault({.method = "", .pathPrefix = "/functions/v1/device-heartbeat", .status = 503, .body = "{}", .times = 1});
  click(QStringLiteral("settings.syncNow"));
  pump();
  // Only the fixed beginning is compared; what follows is the error text of the attempt, which is
  // not this page's wording.
  EXPECT_TRUE(lastMessage().startsWith("Sync failed: ")) << lastMessage().toStdString();
  EXPECT_EQ(lastMessageKind(), MessageKind::error);
}

TEST_F(SettingsScreenTest, KeyboardReachesEveryControlInOrderAndEachHasAName) {
  SettingsScreen* screen = openSettings();
  // Controls that are disabled on opening are left out: the ransomware switch, the language and
  // theme boxes, and the parallelism slider, which is off while automatic is on.
  const QStringList expected = {
      "settings.logout",          "settings.changeMode",           "settings.keyRow",
      "settings.vault",           "settings.notifySuccess.switch", "settings.notifyFailure.switch",
      "settings.notifyWarning.switch", "settings.emails.field",    "settings.emails.add",
      "settings.service.refresh", "settings.service.install",      "settings.startOnBoot.switch",
      "settings.minimizeToTray.switch", "settings.requireLogin.switch", "settings.performanceMode.switch",
      "settings.parallelism.auto", "settings.interval",            "settings.syncNow"};
  QStringList order;
  QWidget* start = find(QStringLiteral("settings.logout"));
  QWidget* w = start;
  // The focus chain is a ring through the whole window, so the walk ends on returning to the first
  // button. The test comes last in the loop because the walk starts on that same button.
  do {
    // The chain also holds widgets outside the page and ones that Tab skips; these conditions keep
    // just what a keyboard user can reach here.
    if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && screen->isAncestorOf(w)) {
      order << w->objectName();
      auto* button = qobject_cast<QAbstractButton*>(w);
      // A button may rely on its visible text as its name; any other control needs an accessible
      // name of its own.
      EXPECT_TRUE(!w->accessibleName().isEmpty() || (button && !button->text().isEmpty()))
          << w->objectName().toStdString();
    }
    w = w->nextInFocusChain();
  } while (w != start);
  EXPECT_EQ(order, expected);
  // Enter on the key row opens the Backup Encryption page, as a click does.
  const int before = pushedCount();
  auto* row = find(QStringLiteral("settings.keyRow"));
  // The row takes the focus first, so the key press meets it in the state a keyboard user would
  // have reached with Tab.
  row->setFocus();
  QTest::keyClick(row, Qt::Key_Return);
  pump();
  EXPECT_EQ(pushedCount(), before + 1);
}

}  // namespace
}  // namespace corvane::ui::testing
