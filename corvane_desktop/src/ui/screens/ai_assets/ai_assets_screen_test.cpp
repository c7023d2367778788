// The AI Assets tab in the real window over planted fixture folders: the
// merge of a rescan with the user's switches, the undetected candidates,
// the scanning, empty, failed, configured and mirrored states, Backup Now,
// a deletion the backend refuses, and a page closed while a scan or a save
// is under way.
#include <future>

#include "ui/screens/ai_assets/ai_asset_tile.h"
#include "ui/screens/ai_assets/ai_assets_test_fixture.h"
#include "ui/testkit/gated_runner.h"
#include "ui/widgets/toggle_switch.h"

namespace corvane::ui::testing {
namespace {

constexpr const char* kOtherDevice = "0f0e0d0c-0b0a-4908-8706-050403020100";

// An AI set as the wizard writes it, stored as this device's or another's.
BackupSet aiSet(const std::string& id, const std::string& name, BackupSetFields extra = {}) {
  // The id, the name and the metadata replace whatever the caller put in extra; its other fields,
  // such as schedule and owner, are kept.
  extra.id = id;
  extra.name = name;
  extra.typeMetadata = Json{{"ai_assets", true}, {"candidate_ids", Json::array()}, {"candidate_count", 0},
                            {"total_size_bytes", 0}};
  // Fills in two destinations when the caller gives none, which is why the configured banner reads
  // "Corvane Cloud + Local PC". A caller's own list is left as it is.
  if (extra.destinations.empty())
    extra.destinations = {DestinationConfig(BackupDestination::cloud),
                          DestinationConfig(BackupDestination::localPc, std::string("/tmp/ai-dest"))};
  return BackupSet(extra);
}

class AiAssetsScreenTest : public AiAssetsTest {
 protected:
  // Finds the switch by its object name on each call. A rescan deletes and rebuilds the tiles, so
  // a pointer kept from before it would dangle.
  ToggleSwitch* switchOf(const std::string& id) const { return named<ToggleSwitch>("aiAssets.tile.", id, ".switch"); }
  // Stores a set under the fixed id "ai-own", which the tests use to remove it or look it up. The
  // owner is overwritten with this device's id, so the page takes the set as its own.
  void storeOwn(BackupSetFields extra = {}) {
    extra.owningDeviceId = deviceId_;
    appState().addBackupSet(aiSet("ai-own", "AI Assets — WS-07", extra));
    pump();
  }
};

TEST_F(AiAssetsScreenTest, ARescanKeepsTheUsersChoicesAndSwitchesOnNewFinds) {
  plantClaude();
  plantOllama();
  openTab();
  // Two tools are planted, yet ten candidates come back: the undetected ones are part of the
  // result and get tiles too.
  ASSERT_EQ(page_->candidates().size(), 10u);
  struct Row {
    std::string id;
    bool on, enabled, notFound;
    QString line;
  };
  for (const Row& r : {Row{claudeId(), true, true, false, "1.5 KB • 1 item"},
                       Row{ollamaId(), true, true, false, "2.9 KB • 2 items"},
                       Row{cursorId(), false, false, true, "No assets found on this machine."}}) {
    SCOPED_TRACE(r.id);
    ASSERT_NE(switchOf(r.id), nullptr);
    EXPECT_EQ(switchOf(r.id)->isChecked(), r.on);
    EXPECT_EQ(switchOf(r.id)->isEnabled(), r.enabled);
    EXPECT_EQ(named("aiAssets.tile.", r.id, ".notFound") != nullptr, r.notFound);
    EXPECT_EQ(text(QString::fromStdString("aiAssets.tile." + r.id + ".line")), r.line);
  }
  // Groups in the order of first occurrence, all ten candidates listed.
  EXPECT_EQ(text("aiAssets.group.ai_agent_transcript"), "AGENT TRANSCRIPTS");
  EXPECT_EQ(text("aiAssets.group.ai_model"), "LOCAL MODEL CACHES");
  EXPECT_EQ(text("aiAssets.group.ai_experiment"), "ML EXPERIMENTS");
  EXPECT_EQ(page_->findChildren<AiAssetTile*>().size(), 10u);
  EXPECT_EQ(text("aiAssets.banner.line"), "Toggle items below, then create a backup set to start protecting them.");
  shot(page_, QStringLiteral("unconfigured"));

  // The off choice is made before the rescan, and one more tool is planted. The merge then has
  // three cases to get right: one turned off by the user, one left on and one newly found.
  QTest::mouseClick(switchOf(claudeId()), Qt::LeftButton);
  pump();
  EXPECT_FALSE(page_->enabled().at(claudeId()));
  plant({{".cache/huggingface/hub/models--x/config.json", "{}"}});
  click(QStringLiteral("aiAssets.rescan"));
  ASSERT_TRUE(pumpUntil([&] { return !page_->scanning(); }));
  EXPECT_FALSE(switchOf(claudeId())->isChecked());
  EXPECT_TRUE(switchOf(hfId())->isChecked());
  EXPECT_TRUE(switchOf(ollamaId())->isChecked());

  // Only detected, switched-on candidates count: with those off, Configure is off.
  QTest::mouseClick(switchOf(ollamaId()), Qt::LeftButton);
  QTest::mouseClick(switchOf(hfId()), Qt::LeftButton);
  pump();
  EXPECT_FALSE(named<QAbstractButton>(QStringLiteral("aiAssets.configure"))->isEnabled());
  EXPECT_EQ(text("aiAssets.banner.line"), "Toggle the AI assets you want to protect, then click Configure AI Backup.");
}

TEST_F(AiAssetsScreenTest, TheKeyboardReachesTheControlsTopToBottomEachNamed) {
  plantClaude();
  plantOllama();
  openTab();
  QStringList order;
  QWidget* w = named(QStringLiteral("aiAssets.rescan"));
  ASSERT_NE(w, nullptr);
  // The focus chain is a ring, so the walk ends when it is back at its start. The body has to run
  // before the test, since the start itself would end the loop at once.
  do {
    // The chain runs through the whole window, so widgets outside the page are left out, as are
    // hidden and disabled ones.
    if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(page_) && w->isEnabled() && page_->isAncestorOf(w)) {
      order << w->objectName();
      EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
    }
    w = w->nextInFocusChain();
  } while (w != named(QStringLiteral("aiAssets.rescan")));
  // Just the two planted candidates appear: the switches of undetected ones are disabled, and the
  // empty card with its own rescan button is hidden.
  EXPECT_EQ(order, QStringList({"aiAssets.rescan", "aiAssets.configure",
                                QString::fromStdString("aiAssets.tile." + claudeId() + ".switch"),
                                QString::fromStdString("aiAssets.tile." + ollamaId() + ".switch")}));
}

TEST_F(AiAssetsScreenTest, NothingDetectedShowsTheEmptyStateUnderTheUnconfiguredBanner) {
  openTab();
  EXPECT_TRUE(visible("aiAssets.empty"));
  // The undetected candidates still have tiles; it is their container that is hidden.
  EXPECT_FALSE(visible("aiAssets.sections"));
  EXPECT_TRUE(visible("aiAssets.banner"));
  EXPECT_FALSE(named<QAbstractButton>(QStringLiteral("aiAssets.configure"))->isEnabled());
  EXPECT_TRUE(named<QAbstractButton>(QStringLiteral("aiAssets.empty.rescan"))->isEnabled());
  shot(page_, QStringLiteral("empty"));
}

TEST_F(AiAssetsScreenTest, TheFirstScanShowsTheScanningViewAndAFailedScanEndsIt) {
  auto release = std::make_shared<std::promise<void>>();
  // Holds the scan until the test has looked at the scanning view. A shared future can be copied
  // into the std::function and waited on again, so the second scan passes straight through once
  // the promise is set.
  std::shared_future<void> gate = release->get_future().share();
  // Atomic because the test thread writes it while the scan reads it on a worker thread.
  auto fail = std::make_shared<std::atomic<bool>>(true);
  seams_.scan = [gate, fail]() -> std::vector<AiAssetCandidate> {
    gate.wait();
    if (*fail) throw std::runtime_error("profile folder unreadable");
    return AiAssetsScanner::scanAll();
  };
  // The scan blocks on the gate, and the test thread is the one that opens it, so running the scan
  // on the test thread would hang.
  useWorkerThreads();
  openTab(false);
  EXPECT_TRUE(page_->scanning());
  EXPECT_TRUE(visible("aiAssets.scanning"));
  EXPECT_FALSE(named<QAbstractButton>(QStringLiteral("aiAssets.rescan"))->isEnabled());
  shot(page_, QStringLiteral("scanning"));
  release->set_value();
  ASSERT_TRUE(pumpUntil([&] { return !page_->scanning(); }));
  EXPECT_TRUE(visible("aiAssets.failure"));
  // The exception's text follows the prefix that applyFailure adds.
  EXPECT_EQ(text("aiAssets.failure.text"), "Scan failed: profile folder unreadable");
  EXPECT_TRUE(named<QAbstractButton>(QStringLiteral("aiAssets.rescan"))->isEnabled());
  shot(page_, QStringLiteral("scan_failed"));

  *fail = false;
  plantClaude();
  click(QStringLiteral("aiAssets.failure.rescan"));
  ASSERT_TRUE(pumpUntil([&] { return !page_->scanning(); }));
  EXPECT_FALSE(visible("aiAssets.failure"));
  EXPECT_TRUE(visible("aiAssets.sections"));
  EXPECT_TRUE(switchOf(claudeId())->isChecked());
}

TEST_F(AiAssetsScreenTest, TheConfiguredBannerDescribesTheSetAndAMirrorIsReadOnly) {
  plantClaude();
  openTab();
  storeOwn({.scheduleType = "weekly", .scheduleTime = std::string("02:00"), .scheduleDayOfWeek = 7});
  EXPECT_TRUE(named("aiAssets.banner")->property("configured").toBool());
  EXPECT_EQ(text("aiAssets.banner.title"), "AI Backup configured");
  // Day 7 reads as Sun, and the two destinations are the defaults from aiSet.
  EXPECT_EQ(text("aiAssets.banner.line"), "Runs weekly on Sun at 02:00 to Corvane Cloud + Local PC");
  for (const char* b : {"aiAssets.edit", "aiAssets.backupNow", "aiAssets.delete"})
    EXPECT_TRUE(visible(QString::fromLatin1(b))) << b;
  shot(page_, QStringLiteral("configured"));

  // Another device's AI set only: listed read-only, and the banner offers a set of this device's own.
  appState().removeBackupSet("ai-own");
  pump();
  // Written straight to the database, past the app state, so the page learns of it when the list
  // is reloaded below.
  db_.saveBackupSet(aiSet("ai-theirs", "AI Assets — LAPTOP", {.scheduleType = "daily",
                                                              .owningDeviceId = std::string(kOtherDevice),
                                                              .isRemoteMirror = true}));
  appState().autoResumeExpiredPauses();  // reloads the list
  pump();
  EXPECT_FALSE(named("aiAssets.banner")->property("configured").toBool());
  ASSERT_TRUE(visible("aiAssets.mirror.ai-theirs"));
  EXPECT_EQ(text("aiAssets.mirror.badge"), "Other device");
  for (const char* b : {"aiAssets.edit", "aiAssets.backupNow", "aiAssets.delete"})
    EXPECT_FALSE(visible(QString::fromLatin1(b))) << b;
  // Another device's set does not count as configured here, and the planted candidate is still
  // switched on, so the button is available.
  EXPECT_TRUE(named<QAbstractButton>(QStringLiteral("aiAssets.configure"))->isEnabled());
  shot(page_, QStringLiteral("mirror"));
}

TEST_F(AiAssetsScreenTest, BackupNowStartsTheRunAndASecondPressIsRefused) {
  // Keeps the first run going while the second press is made; without it the run could end first
  // and the second press would start another.
  auto gate = std::make_shared<RunGate>();
  runners_.add(gatedFileRunner(gate));
  useWorkerThreads();
  // The road of every tab's Run Now: a running set is refused before the
  // key gate is asked; otherwise the gate decides.
  int gateAsked = 0;
  // Counts each request and then passes it on to the open gate, so the test can tell a refusal
  // made before the gate from one made by it.
  seams_.gate = [&gateAsked](PageContext& context, QObject* owner, std::function<void()> run) {
    ++gateAsked;
    openRunNowGate(context, owner, std::move(run));
  };
  plantClaude();
  openTab();
  storeOwn({.destinations = {DestinationConfig(BackupDestination::localPc, (scratch_ / "dest").string())}});
  click(QStringLiteral("aiAssets.backupNow"));
  // Waits until the runner has really started, so that the second press meets a running set.
  ASSERT_TRUE(pumpUntil([&] { return gate->started > 0; }));
  EXPECT_EQ(lastMessage(), "Backup started: AI Assets — WS-07");
  EXPECT_EQ(gateAsked, 1);
  click(QStringLiteral("aiAssets.backupNow"));
  EXPECT_EQ(lastMessage(), "\"AI Assets — WS-07\" is already running");
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::error);
  EXPECT_EQ(gateAsked, 1) << "a running set never reaches the key gate";
  gate->open = true;
  // Lets the run finish before the test's local objects go away.
  ASSERT_TRUE(pumpUntil([&] { return appState().runningCount() == 0; }));
}

TEST_F(AiAssetsScreenTest, ADeletionTheBackendRefusesKeepsTheSetAndSaysSo) {
  plantClaude();
  openTab();
  storeOwn();
  struct Case {
    bool backendRefuses;
    QString message;
    bool kept;
  };
  // The refused case comes first because it keeps the set, which the second case then deletes. The
  // two messages differ, so the first cannot satisfy the second wait.
  for (const Case& c : {Case{true, "Could not delete the AI backup set; it is kept", true},
                        Case{false, "AI backup set deleted", false}}) {
    SCOPED_TRACE(c.message.toStdString());
    // The error reply is used once, so the deletion in the second case does not meet it.
    if (c.backendRefuses) replyOnce("DELETE", "/backup-sets-sync", R"({"error":"busy"})", 503);
    click(QStringLiteral("aiAssets.delete"));
    ASSERT_NE(presenter_.current(), nullptr);
    EXPECT_TRUE(presenter_.journal.back().labels.contains(QStringLiteral("Delete AI backup set?")));
    EXPECT_EQ(presenter_.journal.back().buttons, QStringList({"Cancel", "Delete"}));
    ASSERT_TRUE(presenter_.press(QStringLiteral("Delete")));
    // The whole text is compared, so this also shows that the refusal came without an exception;
    // with one, deleteSet would have added a colon and its text.
    ASSERT_TRUE(pumpUntil([&] { return lastMessage() == c.message; }));
    EXPECT_EQ(stored("ai-own").has_value(), c.kept);
    EXPECT_EQ(named("aiAssets.banner")->property("configured").toBool(), c.kept);
  }
}

TEST_F(AiAssetsScreenTest, CancellingTheDeletionKeepsTheSetAndShowsNothing) {
  plantClaude();
  openTab();
  storeOwn();
  click(QStringLiteral("aiAssets.delete"));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel")));
  // Gives a stray message time to arrive before the check that there is none.
  pump();
  EXPECT_TRUE(stored("ai-own").has_value());
  EXPECT_TRUE(presenter_.messages.empty());
}

TEST_F(AiAssetsScreenTest, APageClosedDuringAScanOrASaveShowsNothingAndSurvives) {
  // During a scan.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  seams_.scan = [gate] {
    gate.wait();
    return AiAssetsScanner::scanAll();
  };
  useWorkerThreads();
  plantClaude();
  openTab(false);
  // The worker is still held in the scan here. It works on its own copy of the scan function and a
  // shared result, so it can finish without the page.
  delete page_;
  page_ = nullptr;
  // Opened after the page is gone, so the scan's answer has no page left to go to.
  release->set_value();
  pump();
  advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(presenter_.messages.empty());

  // During a save: the wizard's finish pressed, the page gone before the state answered.
  seams_.scan = [] { return AiAssetsScanner::scanAll(); };
  openTab();
  auto* wizard = openWizard();
  ASSERT_NE(wizard, nullptr);
  for (int i = 0; i < 3; ++i) next();
  QTest::mouseClick(wizard->primaryButton(), Qt::LeftButton);
  // Shows that the save is under way, so the deletion below falls between the press and the
  // answer.
  EXPECT_TRUE(wizard->busy());
  delete page_;
  page_ = nullptr;
  // The save is not tied to the page: the set is stored even though the page that opened the
  // wizard no longer exists.
  ASSERT_TRUE(pumpUntil([&] { return !aiSets().empty(); }));
  pump();
  EXPECT_EQ(find(QStringLiteral("aiWizard")), nullptr);
  // The callback that would announce the created set finds its page pointer null and returns.
  EXPECT_TRUE(presenter_.messages.empty());
}

}  // namespace
}  // namespace corvane::ui::testing
