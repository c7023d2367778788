// The Source step over real listings: which cards, badges, lines, chips and
// actions a set of stored restore points gives, the lock and gaps notices,
// the empty states, opening a card, and listings that overlap or outlive
// the page.
#include <QtCore/QCoreApplication>
#include <QtWidgets/QPushButton>

#include <atomic>
#include <functional>
#include <thread>

#include "services/storage/local_backend.h"
#include "ui/helpers/cross_machine_import_helper.h"
#include "ui/screens/encryption/passphrase_dialog.h"
#include "ui/screens/restore/restore_test_fixture.h"
#include "ui/screens/restore/restore_texts.h"
#include "ui/screens/restore/step_indicator.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/elided_label.h"

namespace corvane::ui::testing {
namespace source_step_cases {

// Base instant, in milliseconds, for the stored runs. Cases add whole hours to it, so an expected
// line can be read off the setup: kT + 3 * kHour shows as 2026-01-01  03:00. The offsets also
// settle the card order, newest first.
constexpr std::int64_t kT = 1767225600000;  // 2026-01-01 00:00 (the tests run in UTC)
constexpr std::int64_t kHour = 3600000;
constexpr std::int64_t kFuture = 4102444800000;  // 2100-01-01 00:00: ahead of any clock the tests run under

// One expected card, compared field by field in ShowsTheCardsAndNoticesOfTheListing. The table
// fills it by position, so a new field belongs at the end with a default, or the existing rows
// shift. An empty string stands for a chip or note that must not be on the card.
struct CardExpect {
  QString objectName;       // restore.card.<set>.<destination>
  QString titleContains;
  QString countBadge;       // empty: none
  // Only the presence of this chip is compared, not its text.
  bool otherDevice = false;
  // What follows "Most Recent Backup: " (a file restore point whose head
  // holds no counts is counted after the cards show; an unavailable one
  // keeps its time alone).
  QString recent;
  QString chip;             // empty: none
  QString action;           // the button's text
  // When false, the test also requires the button to be disabled and to carry the
  // restoreUnavailableTooltip() text.
  bool available = true;
  // What restore list marks "!" and "*": the card's tags and its note.
  QStringList tags = {};
  QString note = {};        // empty: none shown
};

// One row of the table. The setup takes the fixture as a parameter because the table is built when
// the tests are registered, before a fixture exists; it runs later, inside the test body, before
// the page opens.
struct SourceCase {
  const char* name;
  std::function<void(RestorePageTest&)> setup;
  std::vector<CardExpect> cards;
  QString lockNotice;       // empty: hidden
  QString lockedOnlyTitle;  // empty: hidden
  bool emptyShown = false;
  QString gapsContains;     // empty: hidden
};

// Rows list their cards in the order the page must show them, which is by time and not by set id
// or storing order.
std::vector<SourceCase> sourceCases() {
  return {
      {"none",
       [](RestorePageTest& t) { t.storeSet("1", "Docs", {t.local("d1")}); },
       {}, "", "", true, ""},
      {"lockedOnly",
       [](RestorePageTest& t) {
         const BackupSet set = t.storeSet("1", "Docs", {t.local("d1")});
         // A pass-phrase has to be set before a manifest can be stored encrypted, and the lock
         // comes after the storing, so the page opens on a backup it cannot read.
         t.keys_->setPassphrase(kRestorePassphrase);
         t.putManifest(t.folder("d1"), set, kT, Json::object(), true);
         t.keys_->lock();
       },
       {}, "", "1 backup require encryption unlock", false, ""},
      {"threeReadableTwoLocked",
       [](RestorePageTest& t) {
         // The readable runs end at hours 1, 3 and 2 for sets 1, 2 and 3, so the cards must come
         // out as 2, 3, 1: neither the id order nor the order of storing gives that by accident.
         const BackupSet a = t.storeSet("1", "Alpha", {t.local("d1")});
         const BackupSet b = t.storeSet("2", "Beta", {t.local("d2")});
         const BackupSet c = t.storeSet("3", "Gamma", {t.local("d3")});
         const BackupSet d = t.storeSet("4", "Delta", {t.local("d4")});
         t.keys_->setPassphrase(kRestorePassphrase);
         t.putManifest(t.folder("d1"), a, kT + 1 * kHour, RestorePageTest::filesBody({{"Docs/a.txt", 10}}));
         t.putManifest(t.folder("d2"), b, kT + 3 * kHour, RestorePageTest::filesBody({{"Docs/a.txt", 1024}}));
         t.putManifest(t.folder("d3"), c, kT + 2 * kHour);
         // Both locked runs are newer than the readable ones and belong to a set with nothing
         // readable. They get no card and appear only as the 2 in the lock notice.
         t.putManifest(t.folder("d4"), d, kT + 4 * kHour, Json::object(), true);
         t.putManifest(t.folder("d4"), d, kT + 5 * kHour, Json::object(), true);
         t.keys_->lock();
       },
       {{"restore.card.2.0", "Beta  →  Local PC", "", false, "2026-01-01  03:00  ·  1 file  ·  1.0 KB", "", "Browse"},
        {"restore.card.3.0", "Gamma  →  Local PC", "", false, "2026-01-01  02:00  ·  0 files  ·  0 B", "", "Browse"},
        {"restore.card.1.0", "Alpha  →  Local PC", "", false, "2026-01-01  01:00  ·  1 file  ·  10 B", "", "Browse"}},
       "2 additional backups hidden — encryption is locked. Open Settings → Backup Encryption to unlock.", "", false,
       ""},
      // A newer run's head holds its counts: shown as they are, the list never
      // read (it is empty here, so a reading would say 0).
      {"countsInTheHead",
       [](RestorePageTest& t) {
         const BackupSet set = t.storeSet("1", "Docs", {t.local("d1")});
         t.putManifest(t.folder("d1"), set, kT + kHour, {{"file_count", 3}, {"total_bytes", 2048}});
       },
       {{"restore.card.1.0", "Docs  →  Local PC", "", false, "2026-01-01  01:00  ·  3 files  ·  2.0 KB", "",
         "Browse"}},
       "", "", false, ""},
      {"twoRunsOfOneSet",
       [](RestorePageTest& t) {
         // Two runs in one place share one card: it takes the time of the newer run (02:00), and
         // the badge counts both.
         const BackupSet set = t.storeSet("1", "Docs", {t.local("d1")});
         t.putManifest(t.folder("d1"), set, kT);
         t.putManifest(t.folder("d1"), set, kT + 2 * kHour);
       },
       {{"restore.card.1.0", "Docs  →  Local PC", "2 backups", false, "2026-01-01  02:00  ·  0 files  ·  0 B", "",
         "Browse"}},
       "", "", false, ""},
      {"twoLocalDestinationsOfOneSet",
       [](RestorePageTest& t) {
         // Each folder holds a single run, yet both cards say "2 backups": the badge counts the
         // runs of the whole set, while the time is that of the card's own destination. With two
         // local destinations the titles must also name the folder, hence the "/d1)" and "/d2)"
         // endings.
         const BackupSet set = t.storeSet("1", "Docs", {t.local("d1"), t.local("d2")});
         t.putManifest(t.folder("d1"), set, kT + kHour);
         t.putManifest(t.folder("d2"), set, kT);
       },
       {{"restore.card.1.0", "/d1)", "2 backups", false, "2026-01-01  01:00  ·  0 files  ·  0 B", "", "Browse"},
        {"restore.card.1.1", "/d2)", "2 backups", false, "2026-01-01  00:00  ·  0 files  ·  0 B", "", "Browse"}},
       "", "", false, ""},
      {"mirrorOnCloudAndLocal",
       [](RestorePageTest& t) {
         // The last argument makes this a set from another device. Its cloud copy can be browsed
         // from here, its local copy cannot: that card keeps its time without counts and has a
         // disabled button. Both cards carry the other-device chip.
         const BackupSet set =
             t.storeSet("1", "Laptop", {DestinationConfig(BackupDestination::cloud), t.local("d1")}, true);
         t.putCloudManifest(set, kT + kHour);
         t.putManifest(t.folder("d1"), set, kT);
       },
       {{"restore.card.1.0", "Laptop  →  Corvane Cloud", "2 backups", true, "2026-01-01  01:00  ·  0 files  ·  0 B", "",
         "Browse"},
        {"restore.card.1.1", "Laptop  →  Local PC", "2 backups", true, "2026-01-01  00:00", "",
         "Restore unavailable", false}},
       "", "", false, ""},
      {"oneOfEachServerType",
       [](RestorePageTest& t) {
         // Each run ends an hour before the one above it, so the cards follow the set ids and each
         // type is easy to find in the expected list.
         const BackupSet hv = t.storeSet("1", "VMs", {t.local("d1")});
         const BackupSet sql = t.storeSet("2", "Databases", {t.local("d2")});
         const BackupSet ss = t.storeSet("3", "System", {t.local("d3")});
         const BackupSet bmr = t.storeSet("4", "Image", {t.local("d4")});
         const BackupSet bare = t.storeSet("5", "NoDbList", {t.local("d5")});
         // The count is of disks, not of VMs, and the size is the sum over the disks: 1073741824
         // is 1024 * 1024 * 1024, shown as 1.00 GB.
         t.putManifest(t.folder("d1"), hv, kT + 5 * kHour,
                       {{"type", "hyperv"}, {"vms", Json::array({{{"disks", Json::array({{{"size_bytes", 1073741824}}})}}})}});
         // Two entries give "2 databases", and 2048 + 1024 = 3072 bytes give 3.0 KB; the
         // chunk_count values do not enter the line.
         t.putManifest(t.folder("d2"), sql, kT + 4 * kHour,
                       {{"type", "sql"},
                        {"databases", Json::array({{{"chunk_count", 3}, {"size_bytes", 2048}},
                                                   {{"chunk_count", 1}, {"size_bytes", 1024}}})}});
         // 1023 is the last size still written in bytes, one short of 1.0 KB.
         t.putManifest(t.folder("d3"), ss, kT + 3 * kHour,
                       {{"type", "sysstate"}, {"files", Json::array({{{"size_bytes", 1023}}})}});
         // This type has its own button text but no type chip; 10 + 20 gives the 30 B.
         t.putManifest(t.folder("d4"), bmr, kT + 2 * kHour,
                       {{"type", "bmr"}, {"files", Json::array({{{"size_bytes", 10}}, {{"size_bytes", 20}}})}});
         // A body without a "databases" list still has to give a card that can be restored from,
         // with zero counts, rather than be dropped or reported as unreadable.
         t.putManifest(t.folder("d5"), bare, kT + 1 * kHour, {{"type", "sql"}});
       },
       {{"restore.card.1.0", "VMs", "", false, "2026-01-01  05:00  ·  1 VM disk  ·  1.00 GB", "Hyper-V VM image",
         "Restore VMs"},
        {"restore.card.2.0", "Databases", "", false, "2026-01-01  04:00  ·  2 databases  ·  3.0 KB",
         "SQL Server backup", "Restore Databases"},
        {"restore.card.3.0", "System", "", false, "2026-01-01  03:00  ·  1 system file  ·  1023 B",
         "Windows System State", "Restore System State"},
        {"restore.card.4.0", "Image", "", false, "2026-01-01  02:00  ·  2 files  ·  30 B", "", "Reassemble Image"},
        {"restore.card.5.0", "NoDbList", "", false, "2026-01-01  01:00  ·  0 databases  ·  0 B", "SQL Server backup",
         "Restore Databases"}},
       "", "", false, ""},
      // A point of a backup that failed (recorded in its manifest, or only
      // marked beside it by an older build) and one dated ahead of this
      // machine's clock are tagged and said on their cards, as restore list
      // marks them " !" and " *"; the point ahead goes last.
      {"failedRunsAndAClockAhead",
       [](RestorePageTest& t) {
         // Set 1 gets a sound run and then a failed one. The card must show the failed run, since
         // it is the newer, and tag it instead of falling back to the older point.
         const BackupSet docs = t.storeSet("1", "Docs", {t.local("d1")});
         const BackupSet old = t.storeSet("2", "Old build", {t.local("d2")});
         const BackupSet ahead = t.storeSet("3", "Fast clock", {t.local("d3")});
         t.putManifest(t.folder("d1"), docs, kT);
         // The failure is recorded inside this manifest together with the missing item, so the
         // card's note can name src/readme.txt.
         t.putManifest(t.folder("d1"), docs, kT + kHour, RestorePageTest::failedRunBody({"src/readme.txt"}, 1));
         t.putManifest(t.folder("d2"), old, kT + 2 * kHour);
         // The marker is tied to its run by the same completion time as the manifest above. It
         // names no items, so the note can only point to the backup's log.
         t.markIncomplete(t.folder("d2"), old, kT + 2 * kHour);
         t.putManifest(t.folder("d3"), ahead, kFuture);
       },
       {{"restore.card.2.0", "Old build", "", false, "2026-01-01  02:00  ·  0 files  ·  0 B", "", "Browse", true,
         {"Backup failed"},
         "This restore point is of a backup that failed: it may lack what that backup could not store (see that "
         "backup's log)."},
        {"restore.card.1.0", "Docs", "2 backups", false, "2026-01-01  01:00  ·  0 files  ·  0 B", "", "Browse", true,
         {"Backup failed"}, "This restore point lacks 1 item its backup could not store: src/readme.txt."},
        {"restore.card.3.0", "Fast clock", "", false, "2100-01-01  00:00  ·  0 files  ·  0 B", "", "Browse", true,
         {"Dated ahead"},
         "This restore point is dated in the future (made while a clock ran ahead): it is listed after the other "
         "restore points and never taken as the newest."}},
       "", "", false, ""},
      {"unreadableManifestAndUnreachableDestination",
       [](RestorePageTest& t) {
         // The broken run is an hour newer than the good one, yet the card keeps 00:00 and has no
         // count badge: an unreadable manifest counts neither as the latest run nor as one of
         // several. The same notice reports it and the destination that could not be listed.
         const BackupSet set = t.storeSet("1", "Docs", {t.local("d1")});
         t.putManifest(t.folder("d1"), set, kT);
         // A manifest without its set's name cannot be a restore point.
         t.putRaw(t.folder("d1"), set, kT + kHour, R"({"version":1,"backup_set_id":"1","files":[]})");
         // A destination whose folder is a plain file cannot be listed.
         std::ofstream(t.folder("blocked").string()) << "x";
         t.storeSet("2", "Photos", {DestinationConfig(BackupDestination::localPc, t.folder("blocked").string())});
       },
       {{"restore.card.1.0", "Docs", "", false, "2026-01-01  00:00  ·  0 files  ·  0 B", "", "Browse"}},
       "", "", false, "1 backup could not be read and is not listed. Could not read destination"},
  };
}

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages;
// without it the struct would be dumped as raw bytes.
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class SourceStepCases : public RestorePageTest, public ::testing::WithParamInterface<SourceCase> {};

// Runs one row: store the data, open the page, then compare the cards and after them the notices.
// Each notice is checked both ways, so one that shows without being expected fails as well.
TEST_P(SourceStepCases, ShowsTheCardsAndNoticesOfTheListing) {
  const SourceCase& c = GetParam();
  // Has to come before openPage(), whose listing reads what the setup stored.
  c.setup(*this);
  openPage();
  ASSERT_EQ(page_->step(), 0);
  const auto shownCards = cards();
  // An ASSERT, because the loop indexes shownCards by the expected count and would run past its
  // end if there were fewer cards.
  ASSERT_EQ(shownCards.size(), c.cards.size());
  for (std::size_t i = 0; i < c.cards.size(); ++i) {
    const CardExpect& e = c.cards[i];
    RestorePointCard* card = shownCards[i];
    SCOPED_TRACE(e.objectName.toStdString());
    EXPECT_EQ(card->objectName(), e.objectName);
    auto* title = inCard<ElidedLabel>(card, "restore.card.title");
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->text().contains(e.titleContains)) << title->text().toStdString();
    auto* count = inCard<Chip>(card, "restore.card.count");
    // A missing chip reads as a null QString, which compares equal to the empty string in the
    // table, so one comparison covers both presence and text.
    EXPECT_EQ(count ? count->text() : QString(), e.countBadge);
    EXPECT_EQ(inCard<Chip>(card, "restore.card.otherDevice") != nullptr, e.otherDevice);
    // Compared in full, with nothing waited for in between: the counts that arrive after the cards
    // are shown must be in place by the time openPage() returns.
    EXPECT_EQ(inCard<QLabel>(card, "restore.card.recent")->text(), e.recent);
    auto* chip = inCard<Chip>(card, "restore.card.chip");
    EXPECT_EQ(chip ? chip->text() : QString(), e.chip);
    EXPECT_EQ(card->action()->text(), e.action);
    EXPECT_EQ(card->action()->isEnabled(), e.available);
    if (!e.available) {
      EXPECT_EQ(card->action()->toolTip(), restoreUnavailableTooltip());
    }
    // Collected in a fixed order, failed before ahead, so a row that expects both tags must list
    // them in that order.
    QStringList tags;
    for (const char* tag : {"restore.card.failed", "restore.card.ahead"}) {
      if (auto* chip = inCard<Chip>(card, tag)) tags << chip->text();
    }
    EXPECT_EQ(tags, e.tags);
    auto* note = inCard<QLabel>(card, "restore.card.note");
    EXPECT_EQ(note ? note->text() : QString(), e.note);
    // The note must also end the card's accessible name, so that a screen reader says it too.
    if (!e.note.isEmpty()) EXPECT_TRUE(card->accessibleName().endsWith(e.note)) << card->accessibleName().toStdString();
  }
  EXPECT_EQ(shown("restore.lockNotice"), !c.lockNotice.isEmpty());
  if (!c.lockNotice.isEmpty()) {
    EXPECT_EQ(labelText("restore.lockNotice.text"), c.lockNotice);
  }
  EXPECT_EQ(shown("restore.lockedOnly"), !c.lockedOnlyTitle.isEmpty());
  if (!c.lockedOnlyTitle.isEmpty()) {
    EXPECT_EQ(labelText("restore.lockedOnly.title"), c.lockedOnlyTitle);
  }
  EXPECT_EQ(shown("restore.empty"), c.emptyShown);
  EXPECT_EQ(shown("restore.gapsNotice"), !c.gapsContains.isEmpty());
  if (!c.gapsContains.isEmpty()) {
    // The row holds only the beginning of the notice; the text after it, about the destination
    // that failed, is left open.
    EXPECT_TRUE(labelText("restore.gapsNotice.text").startsWith(c.gapsContains))
        << labelText("restore.gapsNotice.text").toStdString();
  }
  EXPECT_FALSE(shown("restore.loading"));
  // The cases are matched by name here, so a renamed case quietly loses its shot. Cases without a
  // branch take none.
  const QString name = QString::fromLatin1(c.name);
  if (name == "threeReadableTwoLocked") {
    shot(QStringLiteral("source_lock_notice"));
  } else if (name == "unreadableManifestAndUnreachableDestination") {
    shot(QStringLiteral("source_gaps_notice"));
  } else if (name == "mirrorOnCloudAndLocal") {
    shot(QStringLiteral("source_restore_unavailable"));
  } else if (name == "oneOfEachServerType") {
    shot(QStringLiteral("source_step"), QSize(1120, 900));
  } else if (name == "failedRunsAndAClockAhead") {
    shot(QStringLiteral("source_failed_and_ahead"), QSize(1120, 760));
  } else if (name == "none") {
    shot(QStringLiteral("source_empty"));
  }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Restore, SourceStepCases, ::testing::ValuesIn(sourceCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestorePageTest, AnUnavailableCardIgnoresClicksAndAServerCardGoesToTheRouting) {
  // A set from another device with only a local destination, so its one card is unavailable.
  const BackupSet mirror = storeSet("1", "Laptop", {local("d1")}, true);
  putManifest(folder("d1"), mirror, kT);
  const BackupSet sql = storeSet("2", "Databases", {local("d2")});
  putManifest(folder("d2"), sql, kT + kHour, {{"type", "sql"}});
  openPage();
  RestorePointCard* unavailable = card("1", 0);
  ASSERT_NE(unavailable, nullptr);
  // Clicks the card's own surface near its corner, since the card as a whole reacts to clicks and
  // not just its button. For an unavailable card neither an opening nor a step change may follow.
  QTest::mouseClick(unavailable, Qt::LeftButton, {}, QPoint(10, 10));
  pump();
  EXPECT_FALSE(page_->opening());
  EXPECT_EQ(page_->step(), 0);
  press(card("2", 0)->action());
  // A server restore point leaves the step indicator where it is: its restore runs on a page of
  // its own, not through Select Files.
  EXPECT_EQ(page_->step(), 0);
  // The routing pushes the SQL Server restore page above the Source step.
  EXPECT_EQ(presenter_.pushedTitles.size(), 1);
  // The second "Databases" is the set's name. That exactly one title was pushed also shows that
  // the click on the unavailable card pushed nothing.
  EXPECT_EQ(presenter_.pushedTitles.value(0), QStringLiteral("Restore Databases from Databases"));
}

// The paths give two top folders and two levels below Docs, which separates "first level expanded"
// from "all expanded": the root, Docs and Other must be open, Docs/Sub closed.
TEST_F(RestorePageTest, OpeningAFileRestorePointGoesToSelectFilesWithTheFirstLevelExpanded) {
  const BackupSet set = storeSet("1", "Docs", {local("d1")});
  putManifest(folder("d1"), set, kT,
              filesBody({{"Docs/a.txt", 1}, {"Docs/Sub/b.txt", 2}, {"Docs/Sub/Deep/c.txt", 3}, {"Other/d.txt", 4}}));
  openPage();
  QTest::mouseClick(card("1", 0), Qt::LeftButton, {}, QPoint(10, 10));
  waitOpened();
  ASSERT_EQ(page_->step(), 1);
  EXPECT_EQ(labelText("restore.setName"), QStringLiteral("Docs"));
  EXPECT_TRUE(shown("restore.setName"));
  EXPECT_EQ(page_->stepIndicator()->circleText(0), QStringLiteral("✓"));
  EXPECT_EQ(page_->stepIndicator()->circleText(1), QStringLiteral("2"));
  EXPECT_TRUE(page_->stepIndicator()->circleHighlighted(1));
  EXPECT_FALSE(page_->stepIndicator()->circleHighlighted(2));
  SelectFilesStep* step = page_->selectStep();
  QTreeView* tree = step->treeView();
  EXPECT_TRUE(tree->isExpanded(step->treeModel()->indexOf(step->root())));
  EXPECT_TRUE(tree->isExpanded(step->treeModel()->indexOf(step->nodeByPath("Docs"))));
  EXPECT_TRUE(tree->isExpanded(step->treeModel()->indexOf(step->nodeByPath("Other"))));
  EXPECT_FALSE(tree->isExpanded(step->treeModel()->indexOf(step->nodeByPath("Docs/Sub"))));
  // Nothing is marked on arrival, and with 0 files selected Continue must stay disabled.
  EXPECT_TRUE(step->marks().empty());
  EXPECT_EQ(labelText("restore.select.count"), QStringLiteral("0 files selected"));
  EXPECT_FALSE(inPage<QPushButton>("restore.select.continue")->isEnabled());
  // Back keeps the step's state; the header's set name goes with the step.
  press(inPage<QPushButton>("restore.select.back"));
  EXPECT_EQ(page_->step(), 0);
  EXPECT_FALSE(shown("restore.setName"));
  EXPECT_NE(step->root(), nullptr);
}

TEST_F(RestorePageTest, AFileListThatCannotBeReadAgainStaysOnSourceAndSaysWhy) {
  const BackupSet set = storeSet("1", "Docs", {local("d1")});
  putManifest(folder("d1"), set, kT, filesBody({{"Docs/a.txt", 1}}));
  openPage();
  // Deleted after the listing and before the opening: the card exists already, but the file list
  // behind it is gone when the press asks for it.
  std::filesystem::remove_all(folder("d1") / setPrefix("1"));
  press(card("1", 0)->action());
  waitOpened();
  EXPECT_EQ(page_->step(), 0);
  EXPECT_TRUE(lastMessage().contains(QStringLiteral("could not be read again"))) << lastMessage().toStdString();
  // The step must end up enabled, or no other card could be picked after the failure.
  EXPECT_TRUE(page_->sourceStep()->isEnabled());
}

constexpr const char* kSourceMachinePassphrase = "the source machine's own phrase";

// A backup made on another machine under a key setup of its own (its key
// files in a folder of their own), stored as every writer stores it: the
// whole body encrypted, the version-2 key fields beside it.
class ForeignKeySetupTest : public RestorePageTest {
 public:
  // The second key service shares the fixture's database, audit and protector, so the base SetUp
  // has to run first. The storage root is set before the pass-phrase, so that the new key setup is
  // made under machine-b and not among this machine's keys.
  void SetUp() override {
    RestorePageTest::SetUp();
    EncryptionKeyService::Options options;
    options.setupParams = [](Bytes salt) { return testing_support::fastKdfParams(std::move(salt)); };
    other_ = std::make_unique<EncryptionKeyService>(db_, audit_, protector_, options);
    other_->setStorageRoot(scratch() / "machine-b");
    other_->setPassphrase(kSourceMachinePassphrase);
  }
  void TearDown() override {
    RestorePageTest::TearDown();
    other_.reset();
  }
  // Encrypts the body with the other machine's key and puts that machine's derivation parameters
  // and master key envelope beside it. Those fields are what the import later opens with the
  // pass-phrase. The result is stored raw, so this machine's own key service takes no part in it.
  void putForeign(const std::filesystem::path& destination, const BackupSet& set, std::int64_t completedMs) {
    const Json plain = Json::parse(manifestOf(set, completedMs, filesBody({{"Docs/a.txt", 3}}), "local_pc").dump());
    const Json wrapped = wrapManifestWithBodyEncryption(*other_->encryptor(), plain, *other_->kdfParams(),
                                                        other_->masterKeyEnvelope());
    ASSERT_EQ(wrapped["encryption_version"], 2);
    putRaw(destination, set, completedMs, wrapped.dump());
  }
  // Searches the whole page by name, because the step has a single import button that sits in
  // whichever lock notice is showing.
  QAbstractButton* importButton() const { return inPage<QAbstractButton>(QStringLiteral("restore.source.importEncryption")); }
  // Presses the import button and answers its pass-phrase dialog.
  void importWith(const char* passphrase) {
    press(importButton());
    ASSERT_TRUE(pumpUntil([&] { return qobject_cast<PassphraseDialog*>(presenter_.current()) != nullptr; }));
    EXPECT_EQ(presenter_.journal.back().title, QStringLiteral("Import Encryption from Source Machine"));
    // Busy while the dialog is open: a second press opens nothing.
    EXPECT_TRUE(page_->sourceStep()->importing());
    EXPECT_FALSE(importButton()->isEnabled());
    // The number of dialogs so far. Clicking a disabled button does nothing in Qt, so the journal
    // must not grow.
    const auto dialogs = presenter_.journal.size();
    importButton()->click();
    pump();
    EXPECT_EQ(presenter_.journal.size(), dialogs);
    auto* dialog = qobject_cast<PassphraseDialog*>(presenter_.current());
    dialog->field()->setText(QString::fromUtf8(passphrase));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("passphrase.submit")), Qt::LeftButton);
    // The import ends first and the listing it asks for follows, so both are waited for before the
    // caller looks at the cards.
    ASSERT_TRUE(pumpUntil([&] { return !page_->sourceStep()->importing(); }));
    waitListed();
  }
  std::unique_ptr<EncryptionKeyService> other_;
};

// This machine has no key setup, which is the condition for the offer. With nothing readable, the
// button must sit in the locked-only state and not in the notice above the cards.
TEST_F(ForeignKeySetupTest, ALockedBackupOfAnotherKeySetupIsImportedFromTheLockNoticeAndThenListed) {
  const BackupSet set = storeSet("1", "Docs", {local("d1")});
  putForeign(folder("d1"), set, kT);
  openPage();
  EXPECT_TRUE(cards().empty());
  EXPECT_TRUE(shown("restore.lockedOnly"));
  ASSERT_TRUE(shown("restore.source.importEncryption"));
  EXPECT_EQ(importButton()->text(), QStringLiteral("Import Encryption from Source Machine"));
  EXPECT_EQ(importButton()->accessibleName(), importButton()->text());
  EXPECT_TRUE(page_->sourceStep()->findChild<QWidget*>(QStringLiteral("restore.lockedOnly"))
                  ->isAncestorOf(importButton()));
  shot(QStringLiteral("source_import_encryption"));

  importWith(kSourceMachinePassphrase);
  ASSERT_EQ(cards().size(), 1u);
  EXPECT_NE(card("1", 0), nullptr);
  EXPECT_EQ(page_->lockedCount(), 0);
  EXPECT_FALSE(shown("restore.source.importEncryption"));
  EXPECT_TRUE(keys_->isConfigured());
  // Equal fingerprints show that the other machine's data key was taken over; a new setup under
  // the same pass-phrase would be configured too, but could not read the backup.
  EXPECT_EQ(keys_->activeDekFingerprint(), other_->activeDekFingerprint());
}

TEST_F(ForeignKeySetupTest, AWrongPassphraseSaysSoAndListsNothingNew) {
  // A readable backup beside it: the button sits in the lock notice above
  // the cards.
  const BackupSet readable = storeSet("1", "Plain", {local("d1")});
  putManifest(folder("d1"), readable, kT);
  const BackupSet foreign = storeSet("2", "Docs", {local("d2")});
  putForeign(folder("d2"), foreign, kT);
  openPage();
  ASSERT_EQ(cards().size(), 1u);
  ASSERT_TRUE(shown("restore.source.importEncryption"));
  EXPECT_TRUE(inPage(QStringLiteral("restore.lockNotice"))->isAncestorOf(importButton()));

  importWith("not the phrase");
  EXPECT_EQ(lastMessage(), QString::fromUtf8(kImportWrongPassphraseMessage));
  EXPECT_EQ(cards().size(), 1u);
  EXPECT_EQ(card("2", 0), nullptr);
  // A refused pass-phrase must leave no key setup behind. The machine then still counts as having
  // none, so the import stays on offer for another try.
  EXPECT_FALSE(keys_->isConfigured());
  EXPECT_TRUE(shown("restore.source.importEncryption"));
  EXPECT_TRUE(importButton()->isEnabled());
}

TEST_F(ForeignKeySetupTest, AMachineWithItsOwnKeySetupIsNotOfferedAnImport) {
  // Configured and not locked, yet the foreign backup still counts as locked, because it was
  // encrypted under a different key. Having a setup of its own is enough to withhold the offer.
  keys_->setPassphrase(kRestorePassphrase);
  const BackupSet foreign = storeSet("1", "Docs", {local("d1")});
  putForeign(folder("d1"), foreign, kT);
  openPage();
  EXPECT_TRUE(shown("restore.lockedOnly"));
  EXPECT_FALSE(shown("restore.source.importEncryption"));
}

// Holds the listings whose backends are built for one folder until opened.
struct ListingGate {
  // Both fields are atomic because the test's thread opens the gate and reads the count while the
  // held listing, on a thread of its own, polls and raises them.
  std::atomic<bool> open{false};
  std::atomic<int> held{0};
};

class HeldListingTest : public RestorePageTest {
 public:
  void SetUp() override {
    RestorePageTest::SetUp();
    // Read after the base SetUp, so that a factory installed there is the one passed on to and put
    // back at the end.
    previous_ = installedDestinationBackendFactory();
  }
  void TearDown() override {
    // Opened before the teardown: after a failed ASSERT a listing may still be held, and it would
    // otherwise sit out its full deadline.
    gate_->open = true;
    RestorePageTest::TearDown();
    installDestinationBackendFactory(previous_);
  }
  // The first listing to reach `folderName` reads `staleFolder` instead
  // and waits for the gate; later ones read the folder itself.
  void holdFirstListing(const std::string& folderName, const std::filesystem::path& staleFolder) {
    // The factory runs on a listing's thread, so it captures copies of these locals and not the
    // fixture. The flag is shared because copies of a std::function must agree on whether the hold
    // is used up.
    auto gate = gate_;
    auto first = std::make_shared<std::atomic<bool>>(true);
    auto previous = previous_;
    installDestinationBackendFactory([=](const DestinationConfig& d) -> std::shared_ptr<BackupBackend> {
      // The folder is tested before the exchange, so listings of other destinations do not use up
      // the hold. The exchange returns true to one caller only, even when two listings arrive
      // together.
      if (d.localPath() && d.localPath()->find(folderName) != std::string::npos && first->exchange(false)) {
        ++gate->held;
        // A limit of 20 seconds, so that a test which never opens the gate fails instead of
        // hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!gate->open && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return std::make_shared<LocalBackend>(staleFolder, "Local PC");
      }
      return previous(d);
    });
  }
  std::shared_ptr<ListingGate> gate_ = std::make_shared<ListingGate>();
  DestinationBackendFactory previous_;
};

TEST_F(HeldListingTest, OnlyTheNewestListingIsShownWhenAnOlderOneEndsLast) {
  const BackupSet set = storeSet("1", "Docs", {local("d1")});
  putManifest(folder("d1"), set, kT);
  putManifest(folder("d1"), set, kT + kHour);
  // This folder is not a destination of the set; it reaches the page only through the held
  // listing, whose single run can be told from the two in d1.
  putManifest(folder("stale"), set, kT);  // what the first listing sees: one run
  holdFirstListing("d1", folder("stale"));
  startApp();
  // The page is built when it is selected, so the services must be in place before that.
  app().pages().encryption = &services_;
  app().mainShell()->select(navIndexOf(QStringLiteral("restore")));
  page_ = qobject_cast<RestoreScreen*>(app().mainShell()->currentPage());
  // The second listing may start only once the first is at the gate; otherwise the second could be
  // the one that is held.
  ASSERT_TRUE(pumpUntil([&] { return gate_->held == 1; }));
  EXPECT_TRUE(shown("restore.loading"));
  page_->loadManifests();  // the refresh button's listing, not held
  ASSERT_TRUE(pumpUntil([&] { return !page_->restorePoints().empty(); }));
  EXPECT_EQ(page_->restorePoints().size(), 2u);
  gate_->open = true;
  // The held listing ends now, with one run: it must not replace the list.
  for (int i = 0; i < 100; ++i) {
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(page_->restorePoints().size(), 2u);
  ASSERT_EQ(cards().size(), 1u);
  EXPECT_EQ(inCard<Chip>(cards().front(), "restore.card.count")->text(), QStringLiteral("2 backups"));
}

TEST_F(HeldListingTest, APageLeftDuringItsListingHearsNothingOfIt) {
  const BackupSet set = storeSet("1", "Docs", {local("d1")});
  putManifest(folder("d1"), set, kT);
  // The held listing reads the same folder as usual here: this test is about when the listing
  // ends, not about what it finds.
  holdFirstListing("d1", folder("d1"));
  startApp();
  app().pages().encryption = &services_;
  app().mainShell()->select(navIndexOf(QStringLiteral("restore")));
  ASSERT_TRUE(pumpUntil([&] { return gate_->held == 1; }));
  // A QPointer turns null when its widget is destroyed, which is how the test knows the page is
  // really gone.
  QPointer<QWidget> left = app().mainShell()->currentPage();
  app().mainShell()->select(navIndexOf(QStringLiteral("dashboard")));
  // Posted deletions are not carried out by ordinary event processing at this loop level, so they
  // are sent explicitly. The page must be gone before the gate opens, or its late result would
  // still find a receiver.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(left.isNull());
  gate_->open = true;
  for (int i = 0; i < 50; ++i) {
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Coming back builds a fresh page with a listing of its own.
  app().mainShell()->select(navIndexOf(QStringLiteral("restore")));
  page_ = qobject_cast<RestoreScreen*>(app().mainShell()->currentPage());
  // The hold was used up by the first page, so this listing goes straight to the previous factory
  // and can finish.
  waitListed();
  EXPECT_EQ(cards().size(), 1u);
  EXPECT_EQ(page_->step(), 0);
}

}  // namespace source_step_cases
}  // namespace corvane::ui::testing
