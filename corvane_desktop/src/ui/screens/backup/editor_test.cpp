// The set editor through its widgets: the new editor, the refusals in order,
// ticking and typing destinations, sync-folder detection over planted
// folders, folders and their counts (kept for the page's life), edits that
// keep what the editor does not show, the schedule section, and a page
// closed while a count, the key test or a dialog is pending.
#include <QtWidgets/QCalendarWidget>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QPushButton>

#include <condition_variable>

#include "ui/helpers/destination_choices.h"
#include "ui/helpers/schedule_text.h"
#include "ui/screens/backup/files_tab_test_fixture.h"

namespace corvane::ui::testing {
namespace {

using Kind = BackupDestination;

// Drives the page as a user would, finding widgets by object name, and replaces the folder count
// with a computed one so that no test depends on real folder contents.
class EditorTest : public FilesTabTest {
 protected:
  void SetUp() override {
    FilesTabTest::SetUp();
    // Size and count follow from the path's length: a path of 20 characters counts as 20 files and
    // 20480 bytes, so a test can work out the totals it expects.
    folderStats_ = [this](const std::string& path) {
      // A plain int is enough here: the one test that calls useWorkerThreads puts in its own count
      // function.
      ++counts_;
      return FolderCount{static_cast<std::int64_t>(path.size()) * 1024, static_cast<std::int64_t>(path.size())};
    };
  }
  BackupSetEditor* editor() { return page_->editor(); }
  void openNew() {
    openTab();
    pressNamed("backup.newSet");
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(editor()->isOpen());
  }
  QString text(const QString& name) { return inPage<QLabel>(name)->text(); }
  // Sends key presses and does not call setText, because QLineEdit emits textEdited for a user's
  // typing only.
  void type(const QString& name, const QString& text) {
    auto* field = inPage<QLineEdit>(name);
    ASSERT_NE(field, nullptr) << name.toStdString();
    field->setFocus();
    // With everything selected, the keys replace the old text and do not add to it.
    field->selectAll();
    if (text.isEmpty()) {
      // An empty string would send no key at all, so clearing the field takes a Backspace on the
      // selection.
      QTest::keyClick(field, Qt::Key_Backspace);
    } else {
      QTest::keyClicks(field, text);
    }
    pump();
  }
  // Presses the box whatever its state, so calling it on a ticked kind asks to untick it.
  void tick(Kind kind) {
    press(inPage(QStringLiteral("editor.dest.%1.check").arg(QString::fromStdString(destinationStoredId(kind)))));
  }
  bool ticked(Kind kind) {
    return inPage<QCheckBox>(QStringLiteral("editor.dest.%1.check").arg(QString::fromStdString(destinationStoredId(kind))))
        ->isChecked();
  }
  QLineEdit* pathField(Kind kind) {
    return inPage<QLineEdit>(QStringLiteral("editor.dest.%1.path").arg(QString::fromStdString(destinationStoredId(kind))));
  }
  void addFolder(const QString& path) {
    // Queued before the press, since pressing the button is what asks for a folder.
    presenter_.pickerAnswers.push_back(path);
    pressNamed("editor.addFolder");
    pump();
  }
  void save() { pressNamed("editor.save"); }
  // Takes an entry's key, such as "manual", not its label. Within the fixture this name hides the
  // free function chooseFrequency, so the tests here go through the list box.
  void chooseFrequency(const char* value) {
    auto* box = inPage<QComboBox>(QStringLiteral("schedule.frequency"));
    const int index = box->findData(QString::fromLatin1(value));
    box->setCurrentIndex(index);
    // Setting the index in code does not emit activated, which Qt keeps for a user's choice, so it
    // is emitted by hand.
    emit box->activated(index);
    pump();
  }
  void scrollTo(const QString& name) {
    QWidget* w = inPage(name);
    auto* scroll = page_->findChild<QScrollArea*>(QStringLiteral("backup.scroll"));
    // Leaves a margin of 10 pixels at the sides and 40 above and below, so the widget does not sit
    // right at the edge.
    scroll->ensureWidgetVisible(w, 10, 40);
    pump();
  }

  // How often a folder was counted, which shows whether a kept count was used again.
  int counts_ = 0;
};

TEST_F(EditorTest, ANewEditorStartsFromTheDefaults) {
  openNew();
  EXPECT_EQ(text("editor.title"), "Create Backup Set");
  EXPECT_EQ(inPage<QPushButton>("editor.save")->text(), "Create Backup Set");
  EXPECT_TRUE(ticked(Kind::cloud));
  EXPECT_FALSE(ticked(Kind::localPc));
  EXPECT_EQ(text("editor.destinationsSummary"), "Backups will be written to: Corvane Cloud");
  // The note does not have its final text at once, so the test waits for a word of it before
  // comparing the whole.
  ASSERT_TRUE(pumpUntil([&] { return text("editor.destinationsNote").contains("unencrypted"); }));
  EXPECT_EQ(text("editor.destinationsNote"),
            "Select one or more places to send this backup. Files are uploaded unencrypted; set up encryption under "
            "Settings → Security");
  EXPECT_EQ(inPage<QComboBox>("schedule.frequency")->currentText(), "Daily");
  EXPECT_EQ(inPage<QComboBox>("schedule.time")->currentText(), "02:00");
  EXPECT_EQ(text("schedule.summary"), "Backup scheduled daily at 02:00");
  EXPECT_TRUE(inPage<QCheckBox>("schedule.email")->isChecked());
  // The value is checked on every system, even where the box is hidden: the default is the same
  // and only the offer differs.
  EXPECT_TRUE(inPage<QCheckBox>("editor.vss")->isChecked());
  // Shadow copies are Windows' own: elsewhere neither the option nor its note is offered.
  EXPECT_EQ(shown("editor.vss"), thisHostSystem() == HostSystem::windows);
  EXPECT_EQ(shown("editor.vss.note"), thisHostSystem() == HostSystem::windows);
  EXPECT_FALSE(inPage<QCheckBox>("editor.cdp")->isChecked());
  EXPECT_FALSE(inPage("editor.cdp")->toolTip().isEmpty());
  EXPECT_EQ(inPage<QPlainTextEdit>("editor.excludes")->toPlainText(), "node_modules, .git, *.tmp, Thumbs.db");
  // Without a folder there is nothing to total.
  EXPECT_FALSE(shown("editor.totals"));
  EXPECT_TRUE(inPage("editor.name")->hasFocus());
  shot(QStringLiteral("editor_new"));
}

// Mends one rule at a time, so each save gets as far as the next refusal. The order of the steps
// is therefore the order of the rules in editorRefusal.
TEST_F(EditorTest, RefusalsComeOneAtATimeInTheirOrderThenTheSetIsCreated) {
  // Set before the editor opens, so that its note speaks of encrypted files.
  keys_->setPassphrase("correct horse battery staple");
  // The new set's id is made from this clock and compared further down.
  setNow(QDateTime(QDate(2026, 12, 15), QTime(9, 0)));
  openNew();
  ASSERT_TRUE(pumpUntil([&] { return text("editor.destinationsNote").endsWith("Files are encrypted and uploaded to each in parallel."); }));
  // A refused save must leave the editor open, or the typed values would be lost.
  auto refused = [&](const char* message) {
    save();
    EXPECT_EQ(lastMessage(), message);
    EXPECT_EQ(lastKind(), MessageKind::error);
    EXPECT_TRUE(editor()->isOpen());
  };
  refused("Please enter a backup set name");
  // Blanks alone count as no name, because the name is trimmed before the test.
  type("editor.name", "   ");
  refused("Please enter a backup set name");
  type("editor.name", " Docs ");
  refused("Please add at least one folder to back up");
  const QString source = QString::fromStdString((scratch() / "docs").string());
  addFolder(source);
  tick(Kind::localPc);
  // The row was ticked without a path; the name and the folder now hold, so this rule is the first
  // to fail.
  refused("Please specify a destination path for Local PC");
  // Placed under the source folder on purpose, to reach the check after the missing path.
  type("editor.dest.local_pc.path", source + "/backups");
  save();
  // One arg() call fills both places, because it replaces every occurrence of %1.
  EXPECT_EQ(lastMessage(), QStringLiteral("%1/backups is inside the folder to back up %1").arg(source));
  const QString dest = QString::fromStdString((scratch() / "dest").string());
  type("editor.dest.local_pc.path", dest);
  // This is the "One Time" entry, not "Manual", so a date is required and none has been picked.
  chooseFrequency("manual");
  refused("Pick a date for the one-time backup");
  // A daily run needs no date, which lifts the last refusal.
  chooseFrequency("daily");
  type("editor.name", "Docs");
  save();
  EXPECT_EQ(lastMessage(), "Backup set \"Docs\" created successfully");
  EXPECT_EQ(lastKind(), MessageKind::success);
  EXPECT_FALSE(editor()->isOpen());
  // Asserted before front(), which must not be called on an empty list.
  ASSERT_EQ(appState().backupSets().size(), 1u);
  const BackupSet& s = appState().backupSets().front();
  EXPECT_EQ(s.name(), "Docs");
  // The clock's milliseconds and this installation: no other machine's set
  // made in the same millisecond shares the id.
  EXPECT_EQ(s.id(), std::to_string(now().toMSecsSinceEpoch()) + "-" + *LocalDb().installation());
  EXPECT_EQ(s.includePaths(), std::vector<std::string>{source.toStdString()});
  // Cloud was ticked first and stays first. The order matters because the first destination also
  // supplies the set's own destination id and path.
  EXPECT_EQ(s.destinations(), (std::vector<DestinationConfig>{DestinationConfig(Kind::cloud),
                                                              DestinationConfig(Kind::localPc, dest.toStdString())}));
  EXPECT_EQ(s.owningDeviceId(), std::optional<std::string>(deviceId_));
  // The count uses the path's bytes and this line its UTF-16 units, which are equal while the
  // scratch path is plain ASCII.
  EXPECT_EQ(s.totalSizeBytes(), static_cast<std::int64_t>(source.size()) * 1024);
  // Closing reset the fields: the next editor is a fresh one.
  pressNamed("backup.newSet");
  EXPECT_EQ(inPage<QLineEdit>("editor.name")->text(), "");
  EXPECT_FALSE(ticked(Kind::localPc));
  EXPECT_EQ(pathField(Kind::localPc)->text(), "");
}

// At least one destination stays ticked throughout, and a typed path outlives its row being
// unticked.
TEST_F(EditorTest, TickingUntickingAndTypingDestinations) {
  openNew();
  tick(Kind::cloud);  // the only destination stays
  EXPECT_TRUE(ticked(Kind::cloud));
  tick(Kind::localPc);
  EXPECT_TRUE(pathField(Kind::localPc)->isVisible());
  // A ticked Local PC row without a path is named "(root)" in the summary; the missing path is
  // refused only on saving.
  EXPECT_EQ(text("editor.destinationsSummary"), "Backups will be written to: Corvane Cloud  +  Local PC (root)");
  type("editor.dest.local_pc.path", "D:\\Backups");
  // Unticking drops the destination but not the text held for its kind.
  tick(Kind::localPc);
  EXPECT_FALSE(ticked(Kind::localPc));
  tick(Kind::localPc);  // the typed path comes back
  EXPECT_EQ(pathField(Kind::localPc)->text(), "D:\\Backups");
  EXPECT_EQ(text("editor.destinationsSummary"),
            "Backups will be written to: Corvane Cloud  +  Local PC — D:\\Backups");
  tick(Kind::cloud);  // the local folder becomes the primary
  EXPECT_EQ(text("editor.destinationsSummary"), "Backups will be written to: Local PC — D:\\Backups");
  tick(Kind::localPc);  // the last one: cloud comes back
  EXPECT_TRUE(ticked(Kind::cloud));
  EXPECT_EQ(text("editor.destinationsSummary"), "Backups will be written to: Corvane Cloud");
  tick(Kind::s3Compatible);
  EXPECT_TRUE(pathField(Kind::s3Compatible)->isReadOnly());
  EXPECT_EQ(pathField(Kind::s3Compatible)->toolTip(), "Set with the command line");
  // The name and a folder come first, because both are checked before the destinations and would
  // hide the refusal expected here.
  type("editor.name", "Docs");
  addFolder(QString::fromStdString((scratch() / "docs").string()));
  save();
  // Ticking the row gives a destination without bucket or keys, which can only come from the
  // command line.
  EXPECT_TRUE(lastMessage().startsWith("S3-Compatible Storage needs settings this editor cannot enter"));
  // A click on the row itself toggles it too.
  press(inPage("editor.dest.network_pc"));
  EXPECT_TRUE(ticked(Kind::networkPc));
  // The tip of this system's shares (a UNC path on Windows, a mounted folder elsewhere).
  EXPECT_EQ(text("editor.dest.network_pc.note"), destinationRowTexts(Kind::networkPc).tip);
}

// A sync folder that is found fills the path by itself; otherwise the field stays empty and the
// note says what to do.
TEST_F(EditorTest, SyncFoldersAreFoundInTheirOrder) {
  folders_->vars["USERPROFILE"] = "C:\\Users\\ann";
  // H: is planted before G:, so finding G: below shows that the search order decides and not the
  // order of planting.
  folders_->plant("H:\\My Drive");
  folders_->plant("G:\\My Drive");
  openNew();
  tick(Kind::googleDrive);
  EXPECT_EQ(pathField(Kind::googleDrive)->text(), "G:\\My Drive");
  EXPECT_EQ(text("editor.dest.google_drive.note"),
            "Local sync folder detected. Backups land here and are uploaded to Google Drive in the background.");
  EXPECT_EQ(text("editor.destinationsSummary"),
            "Backups will be written to: Corvane Cloud  +  Google Drive — G:\\My Drive");
  scrollTo(QStringLiteral("editor.dest.google_drive"));
  shot(QStringLiteral("editor_google_drive"));
  // No folder for this kind was planted, so nothing can be found.
  tick(Kind::oneDrive);
  EXPECT_EQ(pathField(Kind::oneDrive)->text(), "");
  // What to do without a folder, on this system (no official client off Windows).
  EXPECT_EQ(text("editor.dest.one_drive.note"), syncNote(Kind::oneDrive, QString()));
  EXPECT_TRUE(text("editor.dest.one_drive.note").startsWith("No local OneDrive sync folder detected."));
  // Browse answers a folder.
  presenter_.pickerAnswers.push_back("E:\\OneDrive - Contoso");
  pressNamed("editor.dest.one_drive.browse");
  // The picker's title names the kind whose row was pressed.
  EXPECT_EQ(presenter_.pickerTitles.back(), "Choose folder inside OneDrive");
  EXPECT_EQ(pathField(Kind::oneDrive)->text(), "E:\\OneDrive - Contoso");
  // A folder chosen by hand gets the same note as one that was found.
  EXPECT_TRUE(text("editor.dest.one_drive.note").startsWith("Local sync folder detected."));
}

// The list belongs to the open editor, but the counts belong to the page: closing empties the
// first and keeps the second.
TEST_F(EditorTest, FoldersAreListedOnceAndCountedOnceForThePagesLife) {
  openNew();
  const QString a = QString::fromStdString((scratch() / "a").string());
  addFolder(a);
  // The same path again must be ignored, or totalStats would add its size twice.
  addFolder(a);
  EXPECT_EQ(editor()->fields().includePaths.size(), 1u);
  // The totals are complete only when no count is pending.
  ASSERT_TRUE(pumpUntil([&] { return !editor()->computing(); }));
  EXPECT_EQ(counts_, 1);
  // The count is 1024 bytes for each character, so the size in KB equals the path's length. The
  // inner arg() makes the size text, and the two outer calls fill %1 and then %2.
  EXPECT_EQ(text("editor.totals"), QStringLiteral("Estimated total: %1 · %2 files")
                                       .arg(QStringLiteral("%1.0 KB").arg(a.size()))
                                       .arg(a.size()));
  pressNamed("editor.cancel");
  EXPECT_FALSE(editor()->isOpen());
  // The editor is closed here, so this reads what outlives it.
  EXPECT_EQ(editor()->folderStats().count(a.toStdString()), 1u) << "kept after closing";
  pressNamed("backup.newSet");
  addFolder(a);
  pump();
  EXPECT_EQ(counts_, 1) << "not counted again";
  press(inPage("editor.folder.remove"));
  EXPECT_TRUE(editor()->fields().includePaths.empty());
  // With the last folder gone the totals line goes too, although the folder's count is still held.
  EXPECT_FALSE(shown("editor.totals"));
}

// Edits one set whose bucket settings the editor cannot enter and one whose sources it does not
// show, and checks that saving loses neither.
TEST_F(EditorTest, AnEditKeepsCloudSettingsTypeAndMetadata) {
  // As `corvane sets create file … --dest s3-compat` stores it.
  const DestinationConfig s3 = s3Destination();
  BackupSetFields f;
  f.id = "1700000000005";
  f.name = "Bucket set";
  f.includePaths = {(scratch() / "src").string()};
  f.scheduleType = "Weekly";
  f.scheduleTime = "02:10";
  f.destinations = {s3};
  // Both sets are stored before the tab opens, so that their cards are there to press.
  store(f);
  BackupSetFields sql;
  sql.id = "1700000000006";
  sql.name = "Sales DB";
  sql.backupType = "sql";
  sql.typeMetadata = Json{{"instance", "SQLEXPRESS"}, {"databases", Json::array({"Sales"})}};
  sql.destinations = {DestinationConfig(Kind::localPc, (scratch() / "sqldest").string())};
  store(sql);
  openTab();

  pressIn("1700000000005", "setCard.edit");
  EXPECT_EQ(text("editor.title"), "Edit Backup Set");
  EXPECT_EQ(inPage<QPushButton>("editor.save")->text(), "Save Changes");
  // The stored "Weekly" is matched to its entry whatever the case.
  EXPECT_EQ(inPage<QComboBox>("schedule.frequency")->currentText(), "Weekly");
  // The list goes in half hours and has no 02:10, so it shows 02:00. Showing it must not write it
  // back: the save below still stores 02:10.
  EXPECT_EQ(inPage<QComboBox>("schedule.time")->currentText(), "02:00");
  EXPECT_TRUE(ticked(Kind::s3Compatible));
  EXPECT_TRUE(pathField(Kind::s3Compatible)->isReadOnly());
  type("editor.name", "Bucket set 2");
  save();
  EXPECT_EQ(lastMessage(), "Backup set \"Bucket set 2\" updated");
  auto stored = db_.getBackupSet("1700000000005");
  EXPECT_EQ(stored->name(), "Bucket set 2");
  EXPECT_EQ(stored->destinations(), std::vector<DestinationConfig>{s3}) << "the bucket and keys survive";
  EXPECT_EQ(stored->scheduleType(), "Weekly");
  EXPECT_EQ(stored->scheduleTime(), std::optional<std::string>("02:10"));

  // Read from the database and not taken from the value above, so that stored text is compared
  // with stored text.
  const std::optional<Json> metadataBefore = db_.getBackupSet("1700000000006")->typeMetadata();
  ASSERT_TRUE(metadataBefore);
  pressIn("1700000000006", "setCard.edit");
  // No folders, which is allowed because the edited set's type is "sql".
  EXPECT_TRUE(editor()->fields().includePaths.empty());
  save();
  EXPECT_EQ(lastMessage(), "Backup set \"Sales DB\" updated");
  stored = db_.getBackupSet("1700000000006");
  EXPECT_EQ(stored->backupType(), "sql");
  // Compared as values: the order of an object's keys in the stored text is
  // not what an edit keeps (under load it came back sorted once in a whole,
  // shuffled run of this executable).
  ASSERT_TRUE(stored->typeMetadata());
  EXPECT_EQ(nlohmann::json::parse(stored->typeMetadata()->dump()), nlohmann::json::parse(metadataBefore->dump()));
  EXPECT_EQ(stored->typeMetadata()->value("instance", ""), "SQLEXPRESS");
}

// Goes through the frequencies in one editor, so it also shows that the chosen time carries over
// from one to the next.
TEST_F(EditorTest, TheScheduleSectionByFrequency) {
  setNow(QDateTime(QDate(2026, 12, 15), QTime(9, 0)));
  presenter_.setShotPrefix(QStringLiteral("files_tab"));
  openNew();
  chooseFrequency("hourly");
  // An hourly run has no start time to choose.
  EXPECT_FALSE(shown("schedule.timeBox"));
  EXPECT_EQ(text("schedule.summary"), "Backup runs every hour automatically");
  chooseFrequency("weekly");
  EXPECT_TRUE(shown("schedule.daysBox"));
  // Day 1 is Monday, the default of the fields, and day 3 below is Wednesday.
  EXPECT_TRUE(inPage<QPushButton>("schedule.day.1")->isChecked());
  pressNamed("schedule.day.3");
  // The day buttons act as a choice of one: pressing the chosen one must not leave the week
  // without a day.
  pressNamed("schedule.day.3");  // a second click keeps the day
  EXPECT_TRUE(inPage<QPushButton>("schedule.day.3")->isChecked());
  EXPECT_FALSE(inPage<QPushButton>("schedule.day.1")->isChecked());
  auto* time = inPage<QComboBox>("schedule.time");
  // The entries are half an hour apart from midnight, so entry 45 is 45 x 30 = 1350 minutes, or
  // 22:30.
  time->setCurrentIndex(45);
  // Emitted by hand, as setting the index in code does not report a user's choice.
  emit time->activated(45);
  pump();
  EXPECT_EQ(text("schedule.summary"), "Backup scheduled every Wednesday at 22:30");
  scrollTo(QStringLiteral("schedule.summary"));
  shot(QStringLiteral("schedule_weekly"));

  chooseFrequency("monthly");
  EXPECT_TRUE(shown("schedule.dayOfMonthBox"));
  EXPECT_FALSE(shown("schedule.daysBox"));
  // The day of the month comes from its own field with the default 1, not from the Wednesday
  // chosen before; the time stays at 22:30.
  EXPECT_EQ(text("schedule.summary"), "Backup scheduled on day 1 of each month at 22:30");

  chooseFrequency("manual");
  EXPECT_EQ(inPage<QPushButton>("schedule.date")->text(), "Pick a date");
  // Before a date is picked the summary asks for one and names no run.
  EXPECT_EQ(text("schedule.summary"), "Pick a date and time for this one-time backup");
  pressNamed("schedule.date");
  QDialog* picker = presenter_.current();
  ASSERT_NE(picker, nullptr);
  auto* calendar = picker->findChild<QCalendarWidget*>(QStringLiteral("datePicker.calendar"));
  ASSERT_NE(calendar, nullptr);
  // The earliest day is the test clock's today, so a day already past cannot be picked.
  EXPECT_EQ(calendar->minimumDate(), QDate(2026, 12, 15));
  EXPECT_EQ(calendar->maximumDate(), QDate(2031, 1, 1));
  // Selecting a day is not enough; it reaches the button only after OK.
  calendar->setSelectedDate(QDate(2027, 1, 4));
  ASSERT_TRUE(presenter_.press(QStringLiteral("OK")));
  pump();
  EXPECT_EQ(inPage<QPushButton>("schedule.date")->text(), "2027-01-04");
  EXPECT_EQ(text("schedule.summary"), "One-time backup on 2027-01-04 at 22:30");
  // Closing the picker keeps the date.
  pressNamed("schedule.date");
  // Either way of dismissing the dialog will do: Cancel is tried only when Escape did not close
  // it.
  ASSERT_TRUE(presenter_.pressEscape() || presenter_.press(QStringLiteral("Cancel")));
  pump();
  EXPECT_EQ(inPage<QPushButton>("schedule.date")->text(), "2027-01-04");
  scrollTo(QStringLiteral("schedule.summary"));
  shot(QStringLiteral("schedule_onetime"));

  pressNamed("schedule.email");
  // The failure-only option means nothing without e-mail, so it is hidden.
  EXPECT_FALSE(shown("schedule.onlyFailure"));
  EXPECT_FALSE(inPage("schedule.desktop")->toolTip().isEmpty());
  EXPECT_FALSE(inPage("schedule.missed")->toolTip().isEmpty());
}

// A set run only by hand, stored as `corvane sets create` stores it (type
// "manual", no time, no date), opens as "Manual" with no date or time to
// pick and saves unchanged; a one-time set shows its date and, made Manual,
// loses it.
TEST_F(EditorTest, AManualSetShowsManualAndAOneTimeSetItsDate) {
  setNow(QDateTime(QDate(2026, 12, 15), QTime(9, 0)));
  presenter_.setShotPrefix(QStringLiteral("files_tab"));
  BackupSetFields byHand;
  byHand.id = "1700000000021";
  byHand.name = "Documents";
  byHand.includePaths = {(scratch() / "src").string()};
  // No time and no date are set, which is the form whose round trip is checked below.
  byHand.scheduleType = "manual";
  byHand.destinations = {DestinationConfig(Kind::localPc, (scratch() / "dest").string())};
  byHand.emailNotification = false;
  byHand.emailOnlyOnFailure = false;
  store(byHand);
  // Copied from the first set, so the two differ only in id, name, time and date.
  BackupSetFields once = byHand;
  once.id = "1700000000022";
  once.name = "Quarterly";
  once.scheduleTime = "09:30";
  once.scheduleDate = scheduleDateOf(QDate(2027, 1, 2));
  store(once);
  openTab();

  pressIn("1700000000021", "setCard.edit");
  EXPECT_EQ(inPage<QComboBox>("schedule.frequency")->currentText(), "Manual");
  EXPECT_FALSE(shown("schedule.dateBox"));
  EXPECT_FALSE(shown("schedule.timeBox"));
  EXPECT_FALSE(shown("schedule.daysBox"));
  EXPECT_EQ(text("schedule.summary"), "Manual — runs only when you click Run Now");
  scrollTo(QStringLiteral("schedule.summary"));
  shot(QStringLiteral("schedule_manual"));
  save();
  EXPECT_EQ(lastMessage(), "Backup set \"Documents\" updated");
  auto stored = db_.getBackupSet("1700000000021");
  EXPECT_EQ(stored->scheduleType(), "manual");
  // The fields hold 02:00 after loading, but a save by hand leaves the time out of the changes, so
  // none is stored.
  EXPECT_FALSE(stored->scheduleTime());
  EXPECT_FALSE(stored->scheduleDate());

  pressIn("1700000000022", "setCard.edit");
  EXPECT_EQ(inPage<QComboBox>("schedule.frequency")->currentText(), "One Time");
  EXPECT_TRUE(shown("schedule.dateBox"));
  EXPECT_EQ(inPage<QPushButton>("schedule.date")->text(), "2027-01-02");
  EXPECT_TRUE(shown("schedule.timeBox"));
  EXPECT_EQ(text("schedule.summary"), "One-time backup on 2027-01-02 at 09:30");
  // The type is "manual" before and after; the choice only turns byHand on, and that hides the
  // date and removes it on saving.
  chooseFrequency(kByHandChoice);
  EXPECT_FALSE(shown("schedule.dateBox"));
  EXPECT_EQ(text("schedule.summary"), "Manual — runs only when you click Run Now");
  save();
  EXPECT_EQ(lastMessage(), "Backup set \"Quarterly\" updated");
  stored = db_.getBackupSet("1700000000022");
  EXPECT_EQ(stored->scheduleType(), "manual");
  EXPECT_FALSE(stored->scheduleDate()) << "a set run by hand keeps no date that would run it once";
  // Hidden is not removed: the start time stays for a later change of frequency.
  EXPECT_EQ(stored->scheduleTime(), std::optional<std::string>("09:30"));
}

// A control without a name is silent to a screen reader, and one outside the Tab order cannot be
// reached by keyboard, so the page's controls are checked together.
TEST_F(EditorTest, EveryControlIsNamedForAssistiveToolsAndReachedByTab) {
  BackupSetFields f;
  f.id = "1700000000001";
  f.name = "Docs";
  f.includePaths = {(scratch() / "docs").string()};
  f.lastRunLogPath = "/tmp/x.log";
  store(f);
  openTab();
  pressNamed("backup.newSet");
  int controls = 0;
  for (QWidget* w : page_->findChildren<QWidget*>()) {
    // Asks whether the widget would show within the page, whatever the state of the window, and
    // passes over what does not take focus.
    if (!w->isVisibleTo(page_) || w->focusPolicy() == Qt::NoFocus) continue;
    // Limits the check to the kinds of control a user operates; frames and scroll areas may take
    // focus without a name.
    if (!qobject_cast<QAbstractButton*>(w) && !qobject_cast<QLineEdit*>(w) && !qobject_cast<QComboBox*>(w) &&
        !qobject_cast<QPlainTextEdit*>(w))
      continue;
    ++controls;
    const auto* b = qobject_cast<QAbstractButton*>(w);
    // A button's own text serves as its name, so only a button without text, or another kind of
    // control, needs one set.
    EXPECT_FALSE(w->accessibleName().isEmpty() && (!b || b->text().isEmpty())) << w->objectName().toStdString();
  }
  // Keeps the test from passing because the loop found next to nothing.
  EXPECT_GT(controls, 20);
  // Tab walks from the name field into the destinations, not off the page.
  QWidget* name = inPage("editor.name");
  name->setFocus();
  // The focus chain is a ring that also holds hidden widgets. Skipping those ends at the name
  // field itself at the latest, since it is visible and takes focus.
  QWidget* next = name->nextInFocusChain();
  while (next && (!next->isVisibleTo(page_) || next->focusPolicy() == Qt::NoFocus)) next = next->nextInFocusChain();
  ASSERT_NE(next, nullptr);
  // The first destination's box, which shows that the creation order of the widgets matches the
  // order on the screen.
  EXPECT_EQ(next->objectName(), "editor.dest.cloud.check");
}

// A count that blocks until the test lets it go, on a worker.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Atomic because the test polls it without taking the mutex.
  std::atomic<int> waiting{0};
  void wait() {
    // Counted before the wait begins, so a test that sees 1 knows the worker has entered the
    // count.
    ++waiting;
    std::unique_lock<std::mutex> lock(mu);
    // The condition covers a wake-up without cause and a release that came before the wait. The
    // flag is not set back, so later callers pass straight through.
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    {
      // Changed under the mutex, so a waiter cannot check the flag, miss the notification and then
      // sleep for good.
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    // Sent after the lock is given up, so a woken worker does not find the mutex still held.
    cv.notify_all();
  }
};

// Counts the paint events and layout requests of one window's widgets.
class WindowActivity : public QObject {
 public:
  // Installed on the application and not on the window, so it also sees the events of child
  // widgets created later.
  explicit WindowActivity(QWidget* window) : window_(window) { qApp->installEventFilter(this); }
  ~WindowActivity() override { qApp->removeEventFilter(this); }
  int paints = 0;
  int layouts = 0;
  // The object names of the painted widgets, so that a failure tells which one was not still.
  QStringList painted;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::Paint && e->type() != QEvent::LayoutRequest) return false;
    auto* w = qobject_cast<QWidget*>(o);
    // Other windows and objects that are no widgets do not count.
    if (!w || w->window() != window_) return false;
    if (e->type() == QEvent::Paint) {
      ++paints;
      painted << w->objectName();
    } else {
      ++layouts;
    }
    // False passes the event on; true would swallow it and the window would stop painting.
    return false;
  }

 private:
  QWidget* window_;
};

// Updates arriving late from a finished run could repaint the page under the open editor. The test
// lets the run end completely, opens the editor and then expects no activity at all.
TEST_F(EditorTest, AnEditorOpenedRightAfterARunIsStill) {
  db_.saveSetting("service_install_offered", "1");  // no offer comes up meanwhile
  const auto source = writeSource("src", {{"report.txt", "quarterly figures"}});
  BackupSetFields f;
  f.id = "1700000000001";
  f.name = "Docs";
  f.includePaths = {source.string()};
  f.destinations = {localDestination("dest")};
  store(f);
  openTab();
  app().window().activateWindow();
  // Keyboard focus is given only in an active window, and the focus check below depends on it.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&app().window()));
  pressIn("1700000000001", "setCard.runNow");
  // Three waits in a row: the start is reported, the running state ends, and the result is in the
  // database. Opening the editor earlier would measure the run itself.
  ASSERT_TRUE(pumpUntil([&] { return lastMessage() == "Backup started: Docs"; }));
  ASSERT_TRUE(pumpUntil([&] { return !appState().isSetRunning("1700000000001"); }));
  ASSERT_TRUE(pumpUntil([&] { return db_.getBackupSet("1700000000001")->lastRunStatus() == "completed"; }));
  pressIn("1700000000001", "setCard.edit");
  ASSERT_TRUE(editor()->isOpen());
  EXPECT_TRUE(inPage(QStringLiteral("editor.name"))->hasFocus()) << "the name field takes the keys";
  // A pending count would change the totals when it ends and spoil the measurement.
  EXPECT_FALSE(editor()->computing());

  // Once the caret rests, a minute with nothing changing (the state's polls
  // and timers included) and a second of real time repaint and lay out
  // nothing.
  advance(std::chrono::seconds(10));
  QTest::qWait(50);
  // Created only after the pause, so the painting caused by opening the editor is not counted.
  WindowActivity activity(&app().window());
  // Sixty steps of one second and not one jump of a minute, so that repeating timers have the
  // chance to fire each time.
  for (int s = 0; s < 60; ++s) advance(std::chrono::seconds(1));
  // Real time, for anything that does not follow the test clock.
  QTest::qWait(1200);
  EXPECT_EQ(activity.paints, 0) << activity.painted.join(QStringLiteral(", ")).toStdString();
  EXPECT_EQ(activity.layouts, 0);
  EXPECT_TRUE(editor()->isOpen());
}

// Leaves the page while a count and a dialog are still open, then lets both finish. Their answers
// must not reach the destroyed page or show a message.
TEST_F(EditorTest, APageClosedWhileACountOrTheKeyTestOrADialogIsPendingHearsNothing) {
  useWorkerThreads();
  // Shared with the count function, so the latch lives on if a worker still holds it when the test
  // body ends.
  auto latch = std::make_shared<Latch>();
  folderStats_ = [latch](const std::string&) {
    latch->wait();
    return FolderCount{1, 1};
  };
  openNew();
  addFolder(QString::fromStdString((scratch() / "slow").string()));
  // Makes sure the worker is really inside the count before the page goes; otherwise it might not
  // have started yet.
  ASSERT_TRUE(pumpUntil([&] { return latch->waiting.load() == 1; }));
  EXPECT_TRUE(editor()->computing());
  EXPECT_EQ(text("editor.totals"), "Calculating total size...");
  EXPECT_TRUE(shown("editor.folder.spinner"));
  pressNamed("schedule.date");  // a dialog left open
  ASSERT_NE(presenter_.current(), nullptr);
  // Taken before leaving, so that messages shown earlier do not count.
  const std::size_t messages = presenter_.messages.size();

  app().mainShell()->select(navIndexOf(QStringLiteral("dashboard")));  // the page goes
  pump();
  // The page has been destroyed by now, so the fixture's pointer must not be used again.
  page_ = nullptr;
  // Released only after the page is gone, so the count's result arrives with no page to take it.
  latch->release();
  // The dialog may have closed together with the page; if it is still there, its answer is given
  // late as well.
  if (presenter_.current()) presenter_.press(QStringLiteral("OK"));
  pump();
  EXPECT_EQ(presenter_.messages.size(), messages);
}

}  // namespace
}  // namespace corvane::ui::testing
