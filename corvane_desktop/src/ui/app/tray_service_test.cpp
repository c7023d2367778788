// The tray service over the fake notification area: the menu model for each
// mix of sets, the order of the "All" calls, the animation in virtual time,
// the life cycle, and the menu as Qt draws it.
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QMenu>

#include "ui/app/tray_service.h"
#include "ui/platform/qt_tray_host.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"

namespace corvane::ui::testing {
namespace {

// These submenus differ only in the action they pass on, so one expected list serves them all.
const QStringList kSubmenus = {"Backup",           "Backup and Logoff",  "Backup and Restart",
                               "Backup and Shutdown", "Backup and Standby", "Backup and Hibernate"};

// The tray over a folder of icons made by the test (no frames unless asked).
class TrayServiceTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The service takes the bridge of the running app, so the app has to start first.
    startApp();
    icons_ = std::make_unique<QTemporaryDir>();
    QDir(icons_->path()).mkpath(QStringLiteral("tray-animation"));
    // The idle icon is gray and the frames get other colours, which lets a test tell by colour
    // what was shown.
    writeIcon(QStringLiteral("app_icon.ico"), Qt::gray);
    tray_ = std::make_unique<TrayService>(host_, app().bridge(), icons_->path());
  }
  void TearDown() override {
    // The service holds references to the bridge and the host, so it goes before the base class
    // tears down.
    tray_.reset();
    UiTest::TearDown();
  }
  // A 16 x 16 picture of one colour (PNG bytes; the reader goes by content).
  void writeIcon(const QString& name, QColor colour) {
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(colour);
    // The format is named outright; otherwise QImage would choose it from the .ico suffix.
    image.save(icons_->path() + QLatin1Char('/') + name, "PNG");
  }
  // One pixel near the centre is enough, as each test icon has a single colour.
  static QColor colourOf(const QIcon& icon) { return icon.pixmap(16, 16).toImage().pixelColor(8, 8); }

  TrayHandlers handlers() {
    TrayHandlers h;
    // Returns sets_ as it is at the time of the call, so a test changes the menu by assigning
    // sets_ and asking for a rebuild.
    h.sets = [this] { return sets_; };
    h.open = [this] { calls_ << QStringLiteral("open"); };
    h.exit = [this] { calls_ << QStringLiteral("exit"); };
    h.help = [this] { calls_ << QStringLiteral("help"); };
    h.backup = [this](const std::string& id, PowerAction action, std::function<void()> done) {
      calls_ << QStringLiteral("backup %1 %2").arg(QString::fromStdString(id), QString::fromStdString(powerActionName(action)));
      // The completion is stored, not called, so the test decides when a call counts as finished
      // and can look at the state in between.
      pending_.push_back(std::move(done));
    };
    h.stop = [this](const std::string& id, std::function<void()> done) {
      calls_ << QStringLiteral("stop %1").arg(QString::fromStdString(id));
      pending_.push_back(std::move(done));
    };
    return h;
  }
  // Completes the oldest call still open.
  void completeNext() {
    ASSERT_FALSE(pending_.empty());
    // Taken out of the list before it is called: done may start the next backup or stop at once,
    // and that handler pushes into pending_ again while this one is still running.
    auto done = std::move(pending_.front());
    pending_.erase(pending_.begin());
    done();
  }

  FakeTrayHost host_;
  std::unique_ptr<QTemporaryDir> icons_;
  std::unique_ptr<TrayService> tray_;
  std::vector<TrayBackupSet> sets_;
  QStringList calls_;
  std::vector<std::function<void()>> pending_;
};

TEST_F(TrayServiceTest, MenuForEachMixOfSets) {
  struct Case {
    const char* name;
    std::vector<TrayBackupSet> sets;
    QStringList backup;  // every backup submenu
    QStringList stop;
  };
  // The values of a set are id, name, enabled and running. In the second case Docs is disabled and
  // Mail is running, so nothing can start and the bulk item is disabled, while Mail still appears
  // under the stop items.
  const std::vector<Case> cases = {
      {"no sets", {}, {"(disabled) No backup sets configured"}, {"(disabled) No backup is running"}},
      {"all disabled or running",
       {{"a", "Docs", false, false}, {"b", "Mail", true, true}},
       {"(disabled) All Backup Sets", "-", "(disabled) Docs", "(disabled) Mail (running)"},
       {"Stop All", "-", "Mail"}},
      {"mixed, with & in a name",
       {{"a", "Docs & Photos", true, false}, {"b", "Mail", false, false}, {"c", "R&D", true, true}},
       {"All Backup Sets", "-", "Docs & Photos", "(disabled) Mail", "(disabled) R&D (running)"},
       {"Stop All", "-", "R&D"}},
  };
  // Initialised once with no sets; each case then gets its menu through the rebuild in
  // updateStatus.
  ASSERT_TRUE(tray_->initialize(handlers()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sets_ = c.sets;
    // The flags say that nothing runs even where a set is running: the menu follows the sets
    // alone, and the flags drive only the tooltip and the animation.
    tray_->updateStatus(false, std::nullopt, false);
    EXPECT_EQ(host_.texts(), QStringList({"Open", "-", "Backup", "Backup and Logoff", "Backup and Restart",
                                          "Backup and Shutdown", "Backup and Standby", "Backup and Hibernate", "-",
                                          "Help", "Stop Running Backup", "-", "Exit"}));
    for (const QString& sub : kSubmenus) EXPECT_EQ(host_.texts(sub), c.backup) << sub.toStdString();
    EXPECT_EQ(host_.texts(QStringLiteral("Stop Running Backup")), c.stop);
  }
  // Names are plain text in Qt's menu too: "&" is doubled, never an accelerator.
  EXPECT_EQ(menuText(QStringLiteral("R&D & Co")), QStringLiteral("R&&D && Co"));
}

TEST_F(TrayServiceTest, AllBackupSetsCallsEachStartableSetAfterThePreviousCompleted) {
  // Only a and d can start; b is disabled and c is already running.
  sets_ = {{"a", "Docs", true, false}, {"b", "Mail", false, false}, {"c", "Code", true, true}, {"d", "Photos", true, false}};
  ASSERT_TRUE(tray_->initialize(handlers()));
  ASSERT_TRUE(host_.choose(QStringLiteral("Backup and Shutdown/All Backup Sets")));
  EXPECT_EQ(calls_, QStringList({"backup a shutdown"}));  // d waits for a
  completeNext();
  EXPECT_EQ(calls_, QStringList({"backup a shutdown", "backup d shutdown"}));
  // Completing d moves the index to 2, the size of the list, so the chain ends without storing
  // another completion.
  completeNext();
  EXPECT_TRUE(pending_.empty());

  calls_.clear();
  ASSERT_TRUE(host_.choose(QStringLiteral("Backup/Photos")));
  // The plain Backup submenu passes the action none, and a single item calls the handler straight
  // away.
  EXPECT_EQ(calls_, QStringList({"backup d none"}));
  pending_.clear();

  calls_.clear();
  sets_ = {{"a", "Docs", true, true}, {"b", "Mail", true, false}, {"c", "Code", true, true}};
  // The new sets reach the menu only through this rebuild; the items chosen above were built from
  // the earlier ones.
  tray_->updateStatus(true, std::nullopt, false);
  ASSERT_TRUE(host_.choose(QStringLiteral("Stop Running Backup/Stop All")));
  EXPECT_EQ(calls_, QStringList({"stop a"}));
  completeNext();
  // b is enabled but not running, so the chain goes from a straight to c.
  EXPECT_EQ(calls_, QStringList({"stop a", "stop c"}));

  // Every set disabled or running: nothing to start.
  sets_ = {{"a", "Docs", false, false}, {"c", "Code", true, true}};
  tray_->updateStatus(true, std::nullopt, false);
  // No id is startable, so the item is built disabled and the choice is expected to be turned
  // down.
  EXPECT_FALSE(host_.choose(QStringLiteral("Backup/All Backup Sets")));
}

TEST_F(TrayServiceTest, AnimationWithoutFramesKeepsTheIdleIconButTheTooltipFollows) {
  ASSERT_TRUE(tray_->initialize(handlers()));
  EXPECT_EQ(tray_->animationFrames(), 0);
  // Drops whatever initialisation showed, so that only later icons count.
  host_.shownIcons.clear();
  tray_->updateStatus(true, std::nullopt, false);
  EXPECT_EQ(host_.tooltip, QStringLiteral("Corvane — Running backup..."));
  // Long enough for six ticks of 150 ms, had a timer been started without frames.
  advance(std::chrono::milliseconds(1000));
  for (const QIcon& icon : host_.shownIcons) EXPECT_EQ(colourOf(icon), QColor(Qt::gray));
  // With nothing running, a status text that is passed along has no effect on the tooltip.
  tray_->updateStatus(false, QStringLiteral("ignored"), false);
  EXPECT_EQ(host_.tooltip, QStringLiteral("Corvane — Idle"));
}

TEST_F(TrayServiceTest, AnimationOverFramesOneAndThreeAlternatesEvery150Ms) {
  writeIcon(QStringLiteral("tray-animation/icon1.ico"), Qt::red);
  // The missing icon2 leaves no gap: red becomes frame 0 and blue frame 1.
  writeIcon(QStringLiteral("tray-animation/icon3.ico"), Qt::blue);
  ASSERT_TRUE(tray_->initialize(handlers()));
  EXPECT_EQ(tray_->animationFrames(), 2);
  host_.shownIcons.clear();
  // A restore on its own animates the icon just as a backup does.
  tray_->updateStatus(false, std::nullopt, true);
  EXPECT_EQ(host_.tooltip, QStringLiteral("Corvane — Running restore..."));
  advance(std::chrono::milliseconds(149));
  // Starting the animation shows no icon by itself; the idle one stays until the first tick at 150
  // ms.
  EXPECT_TRUE(host_.shownIcons.empty());
  advance(std::chrono::milliseconds(1));  // the first tick shows the second frame
  ASSERT_EQ(host_.shownIcons.size(), 1u);
  EXPECT_EQ(colourOf(host_.shownIcons[0]), QColor(Qt::blue));
  // Brings the ticks at 300 and 450 ms, which wrap to red and go on to blue.
  advance(std::chrono::milliseconds(300));
  ASSERT_EQ(host_.shownIcons.size(), 3u);
  EXPECT_EQ(colourOf(host_.shownIcons[1]), QColor(Qt::red));
  EXPECT_EQ(colourOf(host_.shownIcons[2]), QColor(Qt::blue));
  // A second status update while animating does not restart it.
  tray_->updateStatus(true, std::nullopt, true);
  // The tick at 600 ms is due to show red. A restarted animation would begin at frame 0 again and
  // show blue on its first tick.
  advance(std::chrono::milliseconds(150));
  ASSERT_EQ(host_.shownIcons.size(), 4u);
  EXPECT_EQ(colourOf(host_.shownIcons[3]), QColor(Qt::red));
  // Nothing runs: the idle icon, and no more frames.
  tray_->updateStatus(false, std::nullopt, false);
  // Stopping puts the idle icon back at once, without waiting for a tick.
  ASSERT_EQ(host_.shownIcons.size(), 5u);
  EXPECT_EQ(colourOf(host_.shownIcons[4]), QColor(Qt::gray));
  advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(host_.shownIcons.size(), 5u);

  // A frame that cannot be shown stops the timer; the icon keeps what it had.
  tray_->updateStatus(true, std::nullopt, false);
  host_.failIcons = true;
  // The first tick fails and cancels the timer from inside its own callback.
  advance(std::chrono::milliseconds(1000));
  host_.failIcons = false;
  // Icons can be shown again by now, so a timer still alive would add to the list; the count of
  // five proves that it is gone.
  advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(host_.shownIcons.size(), 5u);
}

TEST_F(TrayServiceTest, LifeCycle) {
  writeIcon(QStringLiteral("tray-animation/icon1.ico"), Qt::red);
  writeIcon(QStringLiteral("tray-animation/icon2.ico"), Qt::blue);
  // Before a successful initialisation a status update does nothing.
  host_.available = false;
  tray_->updateStatus(true, std::nullopt, false);
  EXPECT_EQ(host_.menuInstalls, 0);
  // The host cannot create an icon, so initialize returns before it installs a menu.
  EXPECT_FALSE(tray_->initialize(handlers()));
  EXPECT_FALSE(tray_->initialized());
  tray_->updateStatus(true, std::nullopt, false);
  EXPECT_EQ(host_.menuInstalls, 0);
  EXPECT_TRUE(host_.tooltip.isEmpty());

  // A later call tries again.
  host_.available = true;
  ASSERT_TRUE(tray_->initialize(handlers()));
  EXPECT_EQ(host_.tooltip, QStringLiteral("Corvane — Idle"));
  // One install, from initialize itself; the failed attempt and the ignored status updates added
  // none.
  EXPECT_EQ(host_.menuInstalls, 1);
  host_.click();
  ASSERT_TRUE(host_.choose(QStringLiteral("Help")));
  ASSERT_TRUE(host_.choose(QStringLiteral("Exit")));
  // The open entry comes from the click on the icon, the other two from menu items.
  EXPECT_EQ(calls_, QStringList({"open", "help", "exit"}));

  // Dispose removes the icon and stops the animation; the service may start again.
  tray_->updateStatus(true, std::nullopt, false);
  advance(std::chrono::milliseconds(150));
  // Blue is frame 1, so the animation is known to be running before dispose has to stop it.
  ASSERT_EQ(colourOf(host_.shownIcons.back()), QColor(Qt::blue));
  tray_->dispose();
  EXPECT_EQ(host_.destroyed, 1);
  EXPECT_FALSE(tray_->initialized());
  // Only the count from here on matters: a tick after dispose would raise it.
  const std::size_t shown = host_.shownIcons.size();
  advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(host_.shownIcons.size(), shown);
  EXPECT_TRUE(tray_->initialize(handlers()));
}

// The menu model as Qt draws it: the top level beside its "Backup and
// Shutdown" and "Stop Running Backup" submenus.
QWidget* menuSheet(const std::vector<TrayMenuItem>& model) {
  // Parent of all the widgets added below, so deleting the sheet frees them too; the caller owns
  // the sheet.
  auto* sheet = new QWidget;
  sheet->setObjectName(QStringLiteral("tray.sheet"));
  auto* row = new QHBoxLayout(sheet);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(12);
  // Adds one column: a caption above a menu filled from the given items.
  auto add = [&](const std::vector<TrayMenuItem>& items, const QString& title) {
    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    auto* caption = new QLabel(title, sheet);
    caption->setObjectName(QStringLiteral("tray.caption"));
    column->addWidget(caption);
    auto* menu = new QMenu(sheet);
    menu->setWindowFlags(Qt::Widget);  // drawn in the sheet, not as a pop-up
    fillTrayMenu(menu, items);
    menu->setAccessibleName(title);
    column->addWidget(menu);
    column->addStretch(1);
    row->addLayout(column);
  };
  add(model, QStringLiteral("Tray menu"));
  for (const auto& item : model) {
    // The other backup submenus carry the same labels as the shutdown one, so one of them is
    // enough in the picture.
    if (item.text == QStringLiteral("Backup and Shutdown") || item.text == QStringLiteral("Stop Running Backup")) {
      add(item.children, item.text);
    }
  }
  row->addStretch(1);
  return sheet;
}

TEST_F(TrayServiceTest, ScreenshotsOfTheMenu) {
  ASSERT_TRUE(tray_->initialize(handlers()));
  struct Shot {
    const char* name;
    std::vector<TrayBackupSet> sets;
  };
  const std::vector<Shot> shots = {
      {"tray/no-sets", {}},
      {"tray/mixed-sets", {{"a", "Documents & Photos", true, false}, {"b", "Mail archive", false, false}, {"c", "Source code", true, false}}},
      {"tray/running-set", {{"a", "Documents & Photos", true, true}, {"b", "Mail archive", true, false}}},
  };
  for (const Shot& s : shots) {
    sets_ = s.sets;
    // Built straight from the service, which reads sets_ anew, so no status update is needed
    // between shots. The sheet is deleted at the end of each round.
    std::unique_ptr<QWidget> sheet(menuSheet(tray_->buildMenu()));
    const QString path = shoot(sheet.get(), QString::fromUtf8(s.name), QSize(760, 360));
    EXPECT_FALSE(path.isEmpty());
    // The widget tree carries the names a screen reader reads.
    auto* top = sheet->findChild<QMenu*>(QStringLiteral("tray.menu"));
    ASSERT_NE(top, nullptr);
    // Open comes first only in the top level, which confirms that the menu found is not one of the
    // submenus beside it.
    EXPECT_EQ(top->actions().front()->text(), QStringLiteral("Open"));
  }
}

}  // namespace
}  // namespace corvane::ui::testing
