// The AI-asset wizard through its widgets in the real window: what it opens
// with, each step's rule, the set it creates (golden metadata), an edit that
// keeps what the wizard does not show, the name without a host, the
// encryption wording, a save the database refuses, and a rescan of the tab
// while the wizard is open.
#include <QtWidgets/QCheckBox>

#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/keys_test_fixture.h"
#include "services/protect/machine_protector.h"
#include "ui/screens/ai_assets/ai_assets_test_fixture.h"
#include "ui/widgets/encryption_seams.h"

namespace corvane::ui::testing {
namespace {

// Adds what the wizard tests need on top of the tab's bed. Folders are planted before openTab(),
// because the scan it waits for fills the candidates the wizard offers; a folder planted later is
// seen only after another scan().
class AiAssetsWizardTest : public AiAssetsTest {
 protected:
  QCheckBox* checkOf(const std::string& id) const { return named<QCheckBox>("aiWizard.candidate.", id, ".check"); }
  // This device's AI set stored as another page or an earlier version left it.
  void storeOwn(BackupSetFields f) {
    // The fixed id lets a second call store its set over the first, which the table test relies
    // on, and lets a test read or delete the set by that id.
    f.id = "ai-own";
    if (f.name.empty()) f.name = "My AI";
    // Owned by this device, so the tab offers the set for editing instead of listing it as another
    // device's read-only row.
    f.owningDeviceId = deviceId_;
    const BackupSet set(std::move(f));
    db_.saveBackupSet(set);
    // The row went straight into the database, past the application state; without this reload the
    // tab would keep its earlier list.
    appState().autoResumeExpiredPauses();  // reloads the list
    pump();
  }
  // Rows count from 0: assets, destination, schedule. A missing label yields the "<missing ...>"
  // text, so the comparison fails with the label's name in it.
  QString reviewRow(int i) const { return text(QStringLiteral("wizard.review.row.%1.value").arg(i)); }
};

// Goes through all four steps with the defaults and compares the stored set field by field. The
// planted sizes carry the numbers: 1500 bytes for Claude, 3000 + 2 for Ollama, 4502 together in
// three files.
TEST_F(AiAssetsWizardTest, CreatingWritesTheSetWithItsMarkAndTotals) {
  plantClaude();
  plantOllama();
  plantMlflow();
  openTab();
  // The MLflow run is not wanted.
  const std::string mlflowId = AiAssetsScanner::stableId("ai_experiment", "mlflow", "mlruns");
  // mlflowId is built from the bare name "mlruns", not from a full folder path, so idOf(), which
  // puts the profile folder in front, would not give this tile's id.
  QTest::mouseClick(find<QAbstractButton>(QString::fromStdString("aiAssets.tile." + mlflowId + ".switch")),
                    Qt::LeftButton);
  pump();
  auto* wizard = openWizard();
  ASSERT_NE(wizard, nullptr);
  EXPECT_EQ(text("aiWizard.title"), "AI Assets Backup");
  EXPECT_EQ(wizard->primaryButton()->text(), "Next");
  // The wizard starts from the tab's switches: the MLflow run was detected too, but it is off and
  // so not selected.
  EXPECT_EQ(wizard->selected(), (std::set<std::string>{claudeId(), ollamaId()}));
  // 3000 + 2 = 3002 bytes, and 3002 / 1024 = 2.93, shown as 2.9 KB; the two items are the blob and
  // the manifest file.
  EXPECT_EQ(text(QString::fromStdString("aiWizard.candidate." + ollamaId() + ".line")), "2.9 KB · 2 items");
  EXPECT_EQ(named("aiWizard.candidate.", cursorId()), nullptr);  // undetected: not offered
  shot(wizard, QStringLiteral("wizard_1_assets"));
  // A tap on the tile and the checkbox both flip the choice; with none chosen Next is off.
  QTest::mouseClick(named<QWidget>("aiWizard.candidate.", claudeId()), Qt::LeftButton, {}, QPoint(200, 8));
  QTest::mouseClick(checkOf(ollamaId()), Qt::LeftButton);
  pump();
  EXPECT_TRUE(wizard->selected().empty());
  EXPECT_FALSE(wizard->primaryButton()->isEnabled());
  // The second round swaps the ways, checkbox for Claude and tile for Ollama, so each candidate
  // has been flipped once by either route and both are chosen again.
  QTest::mouseClick(checkOf(claudeId()), Qt::LeftButton);
  QTest::mouseClick(named<QWidget>("aiWizard.candidate.", ollamaId()), Qt::LeftButton, {}, QPoint(200, 8));
  pump();
  EXPECT_TRUE(wizard->primaryButton()->isEnabled());
  next();
  EXPECT_EQ(text("aiWizard.stepSubtitle"),
            "Where the backup chunks are stored. Encryption is not set up: they are stored unencrypted.");
  shot(wizard, QStringLiteral("wizard_2_destination"));
  next();
  EXPECT_EQ(text("wizard.schedule.summary"), "Every Sun at 02:00");
  shot(wizard, QStringLiteral("wizard_3_schedule"));
  next();
  EXPECT_EQ(named<QLineEdit>(QStringLiteral("wizard.review.name"))->text(), "AI Assets — WS-07");
  // Here the items are the chosen assets, not files: two assets with 1500 + 3002 = 4502 bytes, and
  // 4502 / 1024 = 4.40.
  EXPECT_EQ(reviewRow(0), "2 items · 4.4 KB");
  EXPECT_EQ(reviewRow(1), "Corvane Cloud");
  EXPECT_EQ(reviewRow(2), "Every Sun at 02:00");
  EXPECT_EQ(text("wizard.review.note.text"),
            "Some AI tools (Ollama, LM Studio) hold file locks while running; files locked during a run are reported "
            "as failed. Close them before a run.");
  shot(wizard, QStringLiteral("wizard_4_review"));
  next();
  // The set may reach the state's list only after the click has returned, so the test waits for
  // it. The assertion also keeps front() below from running on an empty list.
  ASSERT_TRUE(pumpUntil([&] { return aiSets().size() == 1; }));
  const BackupSet set = aiSets().front();
  // The first half of the id is the fixed time of the nowMs seam, the second this installation's
  // own value, which makes the id predictable here.
  EXPECT_EQ(set.id(), "1800000000000-" + *LocalDb().installation());
  EXPECT_EQ(set.name(), "AI Assets — WS-07");
  EXPECT_EQ(set.backupType(), "file");
  // The metadata is compared as one compact string, so the order of the keys and of the ids counts
  // as well; the include paths below follow the same order, Claude before Ollama.
  EXPECT_EQ(set.typeMetadata()->dump(), R"({"ai_assets":true,"candidate_ids":[")" + claudeId() + R"(",")" +
                                            ollamaId() + R"("],"candidate_count":2,"total_size_bytes":4502})");
  EXPECT_EQ(set.includePaths(), (std::vector<std::string>{pathOf(".claude/projects"), pathOf(".ollama/models")}));
  EXPECT_EQ(set.excludePatterns(), (std::vector<std::string>{"*.tmp", "*.lock"}));
  // One transcript, one blob and one manifest make three files, while candidate_count above is
  // two.
  EXPECT_EQ(set.fileCount(), 3);
  EXPECT_EQ(set.totalSizeBytes(), 4502);
  EXPECT_EQ(set.scheduleType(), "weekly");
  EXPECT_EQ(set.scheduleTime(), std::optional<std::string>("02:00"));
  // Day 7 is the Sunday that the summary shows as "Every Sun".
  EXPECT_EQ(set.scheduleDayOfWeek(), std::optional<std::int64_t>(7));
  EXPECT_TRUE(set.enabled());
  EXPECT_TRUE(set.vssEnabled());
  EXPECT_EQ(set.owningDeviceId(), std::optional<std::string>(deviceId_));
  EXPECT_EQ(find(QStringLiteral("aiWizard")), nullptr);
  EXPECT_EQ(lastMessage(), "AI backup set created · runs weekly on Sun at 02:00 to Corvane Cloud");
}

// Checks the starting choice from two sides: first edits of a stored set, where the set and the
// tab's switches are combined, then a new set whose starting ids the test hands over itself.
TEST_F(AiAssetsWizardTest, OpeningSelectsOnlyDetectedCandidatesOfTheTabOrTheSet) {
  plantClaude();
  plantOllama();
  struct Case {
    const char* name;
    // Metadata and expectations are functions because the ids depend on the profile folder of the
    // running fixture, which each call receives as t.
    std::function<std::optional<Json>(AiAssetsWizardTest&)> metadata;
    std::vector<std::string> includes;
    // selected is what the wizard holds as ticked and may include a stale id; chosen is the part
    // of it that is also detected.
    std::function<std::set<std::string>(AiAssetsWizardTest&)> selected;
    std::function<std::set<std::string>(AiAssetsWizardTest&)> chosen;
  };
  const std::vector<Case> cases = {
      // The set names a candidate not detected now (the cursor folder is
      // gone): selected, yet never chosen, written or counted.
      {"candidate_ids with a stale id",
       [](AiAssetsWizardTest& t) -> std::optional<Json> {
         return Json{{"ai_assets", true}, {"candidate_ids", Json::array({t.claudeId(), t.cursorId()})}};
       },
       {},
       [](AiAssetsWizardTest& t) { return std::set<std::string>{t.claudeId(), t.cursorId()}; },
       [](AiAssetsWizardTest& t) { return std::set<std::string>{t.claudeId()}; }},
      // Without candidate_ids the folders among the include paths count.
      {"include paths",
       [](AiAssetsWizardTest&) -> std::optional<Json> { return Json{{"ai_assets", true}}; },
       {"ollama"},
       [](AiAssetsWizardTest& t) { return std::set<std::string>{t.ollamaId(), t.claudeId()}; },
       [](AiAssetsWizardTest& t) { return std::set<std::string>{t.ollamaId(), t.claudeId()}; }},
  };
  openTab();
  // Ollama switched off in the tab: only the set can bring it in.
  QTest::mouseClick(find<QAbstractButton>(QString::fromStdString("aiAssets.tile." + ollamaId() + ".switch")),
                    Qt::LeftButton);
  pump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> includes;
    for (const auto& i : c.includes) includes.push_back(i == "ollama" ? pathOf(".ollama/models") : i);
    // Stored under the same id in each round, so the wizard opened next is filled from this case's
    // metadata and paths.
    storeOwn({.typeMetadata = c.metadata(*this), .includePaths = includes, .scheduleType = "manual"});
    auto* wizard = openWizard("aiAssets.edit");
    ASSERT_NE(wizard, nullptr);
    EXPECT_EQ(wizard->selected(), c.selected(*this));
    std::set<std::string> chosen;
    for (const auto& a : wizard->chosen()) chosen.insert(a.id);
    EXPECT_EQ(chosen, c.chosen(*this));
    // Leaves without saving, so the next case starts from its own stored set and a newly opened
    // wizard.
    click(QStringLiteral("aiWizard.cancel"));
  }
  // An id the tab switched on that is not detected is neither selected nor listed.
  db_.deleteBackupSet("ai-own");
  // The set was deleted directly in the database, so the state has to reload before the tab stops
  // treating the AI backup as configured.
  appState().autoResumeExpiredPauses();
  pump();
  // Built by hand to pass an undetected id as the starting choice; the nullopt means there is no
  // set to edit.
  auto* fresh = new AiAssetsBackupWizard(app().pages(), page_->candidates(), {cursorId(), claudeId()}, std::nullopt,
                                         seams_);
  showWizard(presenter_, fresh);
  pump();
  // Unlike a stale id from a stored set, which stays selected, an undetected id from the tab is
  // dropped at once.
  EXPECT_EQ(fresh->selected(), std::set<std::string>{claudeId()});
  EXPECT_EQ(named("aiWizard.candidate.", cursorId()), nullptr);
  // Cancelling shows no message.
  const std::size_t before = presenter_.messages.size();
  click(QStringLiteral("aiWizard.cancel"));
  EXPECT_EQ(presenter_.messages.size(), before);
}

// The stored set differs from the wizard's defaults in schedule, destination, excludes and switch,
// so a field that an edit reset to its default would show up in the checks at the end.
TEST_F(AiAssetsWizardTest, AnEditChangesOnlyTheWizardsFields) {
  plantClaude();
  plantOllama();
  // A year ahead, so the pass over expired pauses that storeOwn() triggers finds nothing to lift
  // and the pause is still there when the edit saves.
  const IsoTime pausedUntil = IsoTime::inUtc(std::chrono::system_clock::now() + std::chrono::hours(24 * 365));
  // storeOwn() needs the running application's state, so the app is started here; openTab() starts
  // it only when it is not running yet.
  startApp();
  // The empty id list and the unrelated path bring in no candidate, so the wizard's starting
  // choice comes from the tab's switches alone.
  storeOwn({.name = "Old name",
            .typeMetadata = Json{{"ai_assets", true}, {"candidate_ids", Json::array()}},
            .includePaths = {"/somewhere/else"},
            .excludePatterns = {"*.bak"},
            .enabled = false,
            .scheduleType = "daily",
            .scheduleTime = std::string("05:30"),
            .destinations = {DestinationConfig(BackupDestination::localPc, std::string("/tmp/ai-local"))},
            .emailNotification = false,
            .pausedUntil = pausedUntil,
            .bandwidthLimitKbps = 2048});
  openTab();
  auto* wizard = openWizard("aiAssets.edit");
  ASSERT_NE(wizard, nullptr);
  EXPECT_EQ(text("aiWizard.title"), "Edit AI Backup");
  // Both are switched on in the tab; the edit keeps Claude only.
  QTest::mouseClick(checkOf(ollamaId()), Qt::LeftButton);
  pump();
  next();
  EXPECT_EQ(wizard->primaryButton()->text(), "Next");
  next();
  EXPECT_EQ(text("wizard.schedule.summary"), "Every day at 05:30");
  next();
  EXPECT_EQ(wizard->primaryButton()->text(), "Save Changes");
  EXPECT_EQ(named<QLineEdit>(QStringLiteral("wizard.review.name"))->text(), "Old name");
  next();
  // An edit leaves the number of sets unchanged, so the wizard's disappearance is the sign that
  // the save went through.
  ASSERT_TRUE(pumpUntil([&] { return find(QStringLiteral("aiWizard")) == nullptr; }));
  const BackupSet set = *stored("ai-own");
  EXPECT_EQ(set.name(), "Old name");
  // The paths are rewritten from the chosen candidates: "/somewhere/else" is gone.
  EXPECT_EQ(set.includePaths(), std::vector<std::string>{pathOf(".claude/projects")});
  EXPECT_EQ((*set.typeMetadata())["candidate_ids"], Json::array({claudeId()}));
  EXPECT_FALSE(set.enabled());
  EXPECT_FALSE(set.emailNotification());
  EXPECT_EQ(set.bandwidthLimitKbps(), std::optional<std::int64_t>(2048));
  EXPECT_TRUE(set.pausedUntil().has_value());
  // The set's own excludes stay; the "*.tmp" and "*.lock" of a new set are not added.
  EXPECT_EQ(set.excludePatterns(), std::vector<std::string>{"*.bak"});
  EXPECT_EQ(set.scheduleTime(), std::optional<std::string>("05:30"));
  EXPECT_EQ(lastMessage(), "AI backup set updated · runs daily at 05:30 to Local PC");
}

TEST_F(AiAssetsWizardTest, WithoutAHostNameTheSetIsCalledAIAssets) {
  // Replaced before openTab(), which hands the seams to the screen when it creates it.
  seams_.hostName = [] { return std::optional<std::string>(); };
  plantClaude();
  openTab();
  auto* wizard = openWizard();
  // Three clicks lead from the assets over destination and schedule to the review step, where the
  // name is shown.
  for (int i = 0; i < 3; ++i) next();
  auto* name = named<QLineEdit>(QStringLiteral("wizard.review.name"));
  EXPECT_EQ(name->text(), "AI Assets");
  name->selectAll();
  QTest::keyClick(name, Qt::Key_Delete);
  pump();
  // An emptied name does not block the step; the save falls back to the proposed name, as the last
  // check shows.
  EXPECT_TRUE(wizard->primaryButton()->isEnabled());
  next();
  ASSERT_TRUE(pumpUntil([&] { return aiSets().size() == 1; }));
  EXPECT_EQ(aiSets().front().name(), "AI Assets");
}

TEST_F(AiAssetsWizardTest, NothingDetectedWarnsAndCannotProceed) {
  openTab();
  // Created directly because the tab's Configure button is disabled while nothing is switched on
  // and could not open the wizard.
  auto* wizard = new AiAssetsBackupWizard(app().pages(), page_->candidates(), {}, std::nullopt, seams_);
  showWizard(presenter_, wizard);
  pump();
  EXPECT_TRUE(visible("aiWizard.noneDetected"));
  EXPECT_FALSE(wizard->primaryButton()->isEnabled());
}

TEST_F(AiAssetsWizardTest, WithAKeySetUpTheDestinationStepSaysChunksAreEncrypted) {
  // These objects refer to one another and are declared in order of use, so each is destroyed
  // before those it depends on.
  LocalMachineProtector protector;
  EncryptionAuditService audit(db_, [] { return std::string("native=portable"); });
  EncryptionKeyService::Options options;
  options.setupParams = [](Bytes salt) { return testing_support::fastKdfParams(std::move(salt)); };
  EncryptionKeyService keys(db_, audit, protector, options);
  keys.setPassphrase("correct horse battery staple");
  EncryptionSeams services;
  services.keys = &keys;
  plantClaude();
  startApp();
  // Attached before the tab opens, so the screen and the wizard made from these pages find the key
  // service.
  app().pages().encryption = &services;
  openTab();
  auto* wizard = openWizard();
  next();
  EXPECT_TRUE(wizard->encrypted());
  EXPECT_EQ(text("aiWizard.stepSubtitle"),
            "Where the encrypted backup chunks are stored. You can fan out to multiple destinations at once.");
  click(QStringLiteral("aiWizard.cancel"));
  // The services are locals of this test and end before TearDown() runs, so the application must
  // not keep a pointer to them; the wizard is cancelled first for the same reason.
  app().pages().encryption = nullptr;
}

TEST_F(AiAssetsWizardTest, ASaveTheDatabaseRefusesStaysOpenWithTheReason) {
  plantClaude();
  openTab();
  auto* wizard = openWizard();
  for (int i = 0; i < 3; ++i) next();
  // From here on each insert into backup_sets aborts with "disk full", the text the wizard must
  // pass on. Added only now, so the steps before ran on an unaltered database.
  db_.db().execute("CREATE TRIGGER refuse_ai BEFORE INSERT ON backup_sets BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  next();
  ASSERT_TRUE(pumpUntil([&] { return !wizard->busy(); }));
  EXPECT_TRUE(visible("wizard.review.failure"));
  EXPECT_TRUE(text("wizard.review.failure").startsWith("Could not save: ")) << text("wizard.review.failure").toStdString();
  EXPECT_TRUE(text("wizard.review.failure").contains("disk full"));
  EXPECT_TRUE(wizard->isVisible());
  // Steps count from 0, so 3 is the review step. The failure is shown there, and no message is
  // sent to the window.
  EXPECT_EQ(wizard->currentStep(), 3);
  EXPECT_TRUE(presenter_.messages.empty());
  shot(wizard, QStringLiteral("wizard_save_failed"));
  db_.db().execute("DROP TRIGGER refuse_ai");
  // The same wizard, with its choices intact, saves once the database accepts the row again.
  next();
  ASSERT_TRUE(pumpUntil([&] { return aiSets().size() == 1; }));
}

TEST_F(AiAssetsWizardTest, ARescanWhileTheWizardIsOpenLeavesTheWizardsChoice) {
  plantClaude();
  openTab();
  auto* wizard = openWizard();
  // Planted after the wizard opened, so only the tab's second scan can find it.
  plantOllama();
  page_->scan();
  ASSERT_TRUE(pumpUntil([&] { return !page_->scanning(); }));
  EXPECT_NE(named("aiAssets.tile.", ollamaId()), nullptr);
  // The tab has a tile for Ollama by now, but the wizard keeps the candidates it was opened with.
  EXPECT_EQ(named("aiWizard.candidate.", ollamaId()), nullptr);
  // Three clicks reach the review step and the fourth creates the set.
  for (int i = 0; i < 4; ++i) next();
  ASSERT_TRUE(pumpUntil([&] { return aiSets().size() == 1; }));
  EXPECT_EQ(aiSets().front().includePaths(), std::vector<std::string>{pathOf(".claude/projects")});
  (void)wizard;
}

}  // namespace
}  // namespace corvane::ui::testing
