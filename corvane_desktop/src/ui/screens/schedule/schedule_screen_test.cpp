// The Schedule page in the real main window over the real state: the
// background-task banner in each status with Install and Start against the
// fake task control (declined elevation, busy button), the scheduler pill,
// the continuous-protection and upload-limit lists, and each set's row (type
// list, detail fields, summary, date picker, the read-only mirror row), every
// change read back from the database. Pictures of each state.
#include <gtest/gtest.h>

#include <QtGui/QWheelEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCalendarWidget>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include <algorithm>

#include "ui/app/main_shell.h"
#include "ui/app/nav_items.h"
#include "ui/screens/schedule/schedule_row.h"
#include "ui/screens/schedule/schedule_screen.h"
#include "ui/screens/schedule/service_banner.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/scroll_filler.h"
#include "ui/widgets/toggle_switch.h"

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace corvane::ui::testing {
namespace {

class ScheduleTest : public UiTest {
 protected:
  ScheduleScreen* open() {
    if (!app_) startApp();
    app().mainShell()->select(navIndexOf(QStringLiteral("schedule")));
    pump();
    page_ = qobject_cast<ScheduleScreen*>(app().mainShell()->currentPage());
    EXPECT_NE(page_, nullptr);
    page_->setToday([] { return QDate(2026, 3, 2); });
    return page_;
  }
  // A set named by its id with the schedule fields of `f` (manualSet makes it "manual" first).
  BackupSet typed(const std::string& id, BackupSetFields f) {
    if (!f.owningDeviceId) f.owningDeviceId = deviceId_;
    const std::string type = f.scheduleType;
    return manualSet(id, id, f).copyWith({.scheduleType = type});
  }
  ScheduleRow* row(const std::string& setId) const {
    for (ScheduleRow* r : page_->rows()) {
      if (r->set() && r->set()->id() == setId) return r;
    }
    return nullptr;
  }
  BackupSet stored(const std::string& setId) { return *db_.getBackupSet(setId); }
  BackgroundServiceBanner* banner() const { return page_->serviceBanner(); }
  void choose(QComboBox* combo, int index) {
    combo->setCurrentIndex(index);
    emit combo->activated(index);
    pump();
  }
  void shot(const QString& name) { shoot(&app().window(), QStringLiteral("schedule/") + name); }

  ScheduleScreen* page_ = nullptr;
};

TEST_F(ScheduleTest, ServiceBannerInEachStatus) {
  db_.saveSetting("service_install_offered", "1");
  struct Case {
    ServiceStatus status;
    ServiceBannerState state;
    const char* title;
    const char* action;  // nullptr: none
    const char* shot;
  };
  const Case cases[] = {
      {{.installed = true, .state = "running", .message = std::nullopt}, ServiceBannerState::active,
       "Background scheduling active", nullptr, "service_running"},
      {{.installed = false, .state = "not_installed", .message = std::nullopt}, ServiceBannerState::notInstalled,
       "Backups only run while the app is open", "Install Service", "service_absent"},
      {{.installed = true, .state = "stopped", .message = std::nullopt}, ServiceBannerState::stopped,
       "Background service is stopped", "Start Service", "service_stopped"},
      // What the state stores after a status query that failed.
      {{.installed = false, .state = "error", .message = "Failed to query service status"},
       ServiceBannerState::notInstalled, "Backups only run while the app is open", "Install Service", nullptr},
      {{.installed = true, .state = "unsupported", .message = std::nullopt}, ServiceBannerState::stopped,
       "Background service is stopped", "Start Service", nullptr},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    service_.current = c.status;
    appState().refreshServiceStatus();
    // While the probe runs the banner keeps what it showed.
    const ServiceBannerState before = banner()->shown();
    EXPECT_EQ(appState().serviceStatus()->state, "checking");
    EXPECT_EQ(banner()->shown(), before);
    pump();
    EXPECT_EQ(banner()->shown(), c.state);
    EXPECT_TRUE(banner()->isVisible());
    EXPECT_EQ(banner()->titleText(), c.title);
    EXPECT_EQ(banner()->actionButton()->isVisible(), c.action != nullptr);
    if (c.action) {
      EXPECT_EQ(banner()->actionButton()->text(), c.action);
    }
    if (c.state == ServiceBannerState::notInstalled) {
      // What installing needs here, never another system's prompt.
      const QString text = banner()->findChild<QLabel*>(QStringLiteral("schedule.service.text"))->text();
      EXPECT_TRUE(text.endsWith(serviceInstallNeeds())) << text.toStdString();
#ifndef _WIN32
      EXPECT_FALSE(text.contains(QStringLiteral("UAC"))) << text.toStdString();
      EXPECT_FALSE(text.contains(QStringLiteral("Windows"))) << text.toStdString();
#endif
    }
    if (c.shot) shot(QString::fromLatin1(c.shot));
  }
  EXPECT_EQ(serviceBannerState(std::nullopt), ServiceBannerState::hidden);
  EXPECT_EQ(serviceBannerState(ServiceStatus{.installed = true, .state = "checking", .message = std::nullopt}),
            ServiceBannerState::hidden);
}

TEST_F(ScheduleTest, InstallRunsOffTheLoopRefreshesAndMarksTheOffer) {
  open();
  pump();
  ASSERT_EQ(banner()->shown(), ServiceBannerState::notInstalled);
  EXPECT_FALSE(appState().settings().serviceInstallOffered);
  QTest::mouseClick(banner()->actionButton(), Qt::LeftButton);
  // Busy until the request and the refresh after it are done.
  EXPECT_TRUE(banner()->busy());
  EXPECT_FALSE(banner()->actionButton()->isEnabled());
  EXPECT_TRUE(page_->findChild<QWidget*>(QStringLiteral("schedule.service.ring"))->isVisible());
  QTest::mouseClick(banner()->actionButton(), Qt::LeftButton);  // a second press does nothing
  pump();
  EXPECT_EQ(service_.installs, 1);
  EXPECT_FALSE(banner()->busy());
  EXPECT_EQ(banner()->shown(), ServiceBannerState::active);
  EXPECT_EQ(banner()->titleText(), "Background scheduling active");
  EXPECT_TRUE(appState().settings().serviceInstallOffered);
  EXPECT_EQ(banner()->errorText(), "");
}

TEST_F(ScheduleTest, DeclinedElevationShowsItsMessageAndKeepsTheState) {
  db_.saveSetting("service_install_offered", "1");
  service_.current = ServiceStatus{.installed = true, .state = "stopped", .message = std::nullopt};
  service_.otherResult = ServiceResult::error("Cancelled: administrator permission is required.");
  open();
  pump();
  ASSERT_EQ(banner()->shown(), ServiceBannerState::stopped);
  QTest::mouseClick(banner()->actionButton(), Qt::LeftButton);
  EXPECT_FALSE(banner()->actionButton()->isEnabled());
  pump();
  EXPECT_EQ(service_.starts, 1);
  EXPECT_EQ(banner()->shown(), ServiceBannerState::stopped);
  EXPECT_EQ(banner()->errorText(), "Cancelled: administrator permission is required.");
  EXPECT_TRUE(banner()->actionButton()->isEnabled());
  shot(QStringLiteral("service_declined"));
  // Started for real: the message goes with the next request.
  service_.otherResult = ServiceResult::ok("Started");
  service_.current = ServiceStatus{.installed = true, .state = "running", .message = std::nullopt};
  QTest::mouseClick(banner()->actionButton(), Qt::LeftButton);
  pump();
  EXPECT_EQ(banner()->shown(), ServiceBannerState::active);
  EXPECT_EQ(banner()->errorText(), "");
}

TEST_F(ScheduleTest, SettingsListsAndSwitch) {
  db_.saveSetting("service_install_offered", "1");
  db_.saveSetting("cdp_interval_minutes", "20");    // not offered
  db_.saveSetting("bandwidth_limit_mbps", "7");     // not offered
  open();
  EXPECT_EQ(page_->findChild<Chip*>(QStringLiteral("schedule.schedulerPill"))->text(), "Scheduler active");
  auto* cdp = page_->findChild<ToggleSwitch*>(QStringLiteral("schedule.cdp.switch"));
  auto* interval = page_->findChild<QComboBox*>(QStringLiteral("schedule.cdp.interval"));
  auto* limit = page_->findChild<QComboBox*>(QStringLiteral("schedule.bandwidth.limit"));
  EXPECT_FALSE(cdp->isChecked());
  EXPECT_FALSE(interval->isVisible());
  EXPECT_EQ(limit->currentIndex(), -1);
  EXPECT_EQ(page_->findChild<QLabel*>(QStringLiteral("schedule.cdp.text"))->text(),
            "Stored for a later version: nothing watches files yet, backups run on their schedules.");

  QTest::mouseClick(cdp, Qt::LeftButton);
  pump();
  EXPECT_EQ(db_.loadSettings().cdpEnabled, true);
  EXPECT_TRUE(interval->isVisible());
  EXPECT_EQ(interval->currentIndex(), -1);
  choose(interval, 3);
  EXPECT_EQ(db_.loadSettings().cdpIntervalMinutes, 60);
  EXPECT_EQ(interval->currentText(), "Every hour");
  // Off hides the interval and keeps it.
  QTest::mouseClick(cdp, Qt::LeftButton);
  pump();
  EXPECT_FALSE(db_.loadSettings().cdpEnabled);
  EXPECT_FALSE(interval->isVisible());
  EXPECT_EQ(db_.loadSettings().cdpIntervalMinutes, 60);

  choose(limit, 4);
  EXPECT_EQ(db_.loadSettings().bandwidthLimitMbps, 25);
  EXPECT_EQ(limit->currentText(), "25 Mbps");
  choose(limit, 0);
  EXPECT_EQ(db_.loadSettings().bandwidthLimitMbps, 0);
  EXPECT_EQ(limit->currentText(), "Unlimited");

  // The backup window: shown, disabled, and saying so.
  auto* from = page_->findChild<QComboBox*>(QStringLiteral("schedule.window.from"));
  auto* to = page_->findChild<QComboBox*>(QStringLiteral("schedule.window.to"));
  EXPECT_EQ(from->currentText(), "22:00");
  EXPECT_EQ(to->currentText(), "06:00");
  EXPECT_EQ(from->count(), 24);
  EXPECT_FALSE(from->isEnabled());
  EXPECT_FALSE(to->isEnabled());
  EXPECT_EQ(page_->findChild<QLabel*>(QStringLiteral("schedule.window.notice"))->text(),
            "Not available yet: scheduled backups run at any hour.");
  page_->findChild<QScrollArea*>(QStringLiteral("schedule.scroll"))
      ->ensureWidgetVisible(page_->findChild<QWidget*>(QStringLiteral("schedule.window")));
  shot(QStringLiteral("backup_window"));

  // Signed out: the scheduler stops, and the pill says so at the next rebuild.
  appState().scheduler().stop();
  page_->sync();
  EXPECT_EQ(page_->findChild<Chip*>(QStringLiteral("schedule.schedulerPill"))->text(), "Scheduler stopped");
}

TEST_F(ScheduleTest, RowsShowTheStoredSchedule) {
  db_.saveSetting("service_install_offered", "1");
  struct Case {
    std::string id;
    BackupSetFields f;
    int typeIndex;
    ScheduleFieldNeeds fields;
    const char* summary;
  };
  const IsoTime march6 = *IsoTime::parse("2026-03-06");
  const std::vector<Case> cases = {
      {"a-weekly", {.scheduleType = "Weekly", .scheduleTime = "07:30", .scheduleDayOfWeek = 3}, 3,
       {false, true, false, true}, "Runs every Wednesday at 07:30"},
      {"b-unknown", {.scheduleType = "fortnightly"}, 0, {false, false, false, false}, ""},
      {"c-m12", {.scheduleType = "monthly", .scheduleDayOfMonth = 12}, 5, {false, false, true, true},
       "Runs on the 12th of each month at 02:00"},
      {"d-m22", {.scheduleType = "monthly", .scheduleTime = "22:00", .scheduleDayOfMonth = 22}, 5,
       {false, false, true, true}, "Runs on the 22nd of each month at 22:00"},
      {"e-m23", {.scheduleType = "monthly", .scheduleDayOfMonth = 23}, 5, {false, false, true, true},
       "Runs on the 23rd of each month at 02:00"},
      {"f-m31", {.scheduleType = "monthly", .scheduleDayOfMonth = 31}, 5, {false, false, true, true},
       "Runs on the 31st of each month at 02:00"},
      {"g-once", {.scheduleType = "manual", .scheduleDate = march6}, 0, {true, false, false, true},
       "Scheduled for Friday, Mar 6, 2026"},
      {"h-hourly", {.scheduleType = "hourly"}, 1, {false, false, false, false}, "Runs every hour automatically"},
      {"i-odd-time", {.scheduleType = "daily", .scheduleTime = "09:10"}, 2, {false, false, false, true},
       "Runs every day at 09:10"},
      {"j-biweekly", {.scheduleType = "biweekly", .scheduleTime = "23:30", .scheduleDayOfWeek = 7}, 4,
       {false, true, false, true}, "Runs every other Sunday at 23:30"},
  };
  for (const Case& c : cases) db_.saveBackupSet(typed(c.id, c.f));
  open();
  ASSERT_EQ(page_->rows().size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ScheduleRow* r = row(c.id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->typeList()->currentIndex(), c.typeIndex);
    const ScheduleFieldNeeds shown = r->shownFields();
    EXPECT_EQ(shown.date, c.fields.date);
    EXPECT_EQ(shown.dayOfWeek, c.fields.dayOfWeek);
    EXPECT_EQ(shown.dayOfMonth, c.fields.dayOfMonth);
    EXPECT_EQ(shown.time, c.fields.time);
    EXPECT_EQ(r->summaryText(), c.summary);
    EXPECT_EQ(r->pillText(), "Active");
  }
  EXPECT_EQ(row("a-weekly")->dayList()->currentText(), "Wednesday");
  EXPECT_EQ(row("f-m31")->dayOfMonthList()->currentText(), "31");
  EXPECT_EQ(row("g-once")->timeList()->currentText(), "02:00");  // no stored time: the list shows 02:00
  EXPECT_EQ(row("g-once")->dateChip()->text(), "Friday, Mar 6, 2026");
  EXPECT_EQ(row("i-odd-time")->timeList()->currentIndex(), -1);   // not on a slot: no selection
  shot(QStringLiteral("rows"));
  // Each shown list is as wide as its longest entry, whichever entry it shows.
  for (const Case& c : cases) {
    for (QComboBox* list : {row(c.id)->typeList(), row(c.id)->dayList(), row(c.id)->dayOfMonthList(),
                            row(c.id)->timeList()}) {
      if (!list->isVisibleTo(page_)) continue;
      int longest = 0;
      for (int i = 0; i < list->count(); ++i)
        longest = std::max(longest, list->fontMetrics().horizontalAdvance(list->itemText(i)));
      EXPECT_GT(list->width(), longest) << c.id << " " << list->objectName().toStdString();
    }
  }
}

TEST_F(ScheduleTest, RowChangesAreStoredAndMirrorsAreReadOnly) {
  db_.saveSetting("service_install_offered", "1");
  db_.saveBackupSet(typed("a-docs", {.scheduleType = "daily", .scheduleTime = "04:00"}));
  db_.saveBackupSet(typed("b-mirror", {.scheduleType = "daily", .owningDeviceId = std::string("another-device"),
                                       .isRemoteMirror = true}));
  open();
  ScheduleRow* docs = row("a-docs");
  ASSERT_NE(docs, nullptr);

  // Type, then the fields the new type needs; each change stored and shown back.
  choose(docs->typeList(), 3);  // Weekly
  EXPECT_EQ(stored("a-docs").scheduleType(), "weekly");
  EXPECT_EQ(stored("a-docs").scheduleTime(), std::optional<std::string>("04:00"));  // kept
  EXPECT_TRUE(docs->shownFields().dayOfWeek);
  EXPECT_EQ(docs->summaryText(), "Runs every Monday at 04:00");
  choose(docs->dayList(), 4);
  EXPECT_EQ(stored("a-docs").scheduleDayOfWeek(), std::optional<std::int64_t>(5));
  choose(docs->timeList(), 47);
  EXPECT_EQ(stored("a-docs").scheduleTime(), std::optional<std::string>("23:30"));
  EXPECT_EQ(docs->summaryText(), "Runs every Friday at 23:30");
  choose(docs->typeList(), 5);  // Monthly
  choose(docs->dayOfMonthList(), 21);
  EXPECT_EQ(stored("a-docs").scheduleDayOfMonth(), std::optional<std::int64_t>(22));
  EXPECT_EQ(docs->summaryText(), "Runs on the 22nd of each month at 23:30");

  // One time: the picker from today to 1 January five years on; cancel changes nothing.
  choose(docs->typeList(), 0);
  EXPECT_EQ(docs->summaryText(), "Pick a date and time to schedule this backup");
  EXPECT_EQ(docs->dateChip()->text(), "Pick a date");
  QTest::mouseClick(docs->dateChip(), Qt::LeftButton);
  pump();
  auto* calendar = presenter_.current() ? presenter_.current()->findChild<QCalendarWidget*>() : nullptr;
  ASSERT_NE(calendar, nullptr);
  EXPECT_EQ(calendar->minimumDate(), QDate(2026, 3, 2));
  EXPECT_EQ(calendar->maximumDate(), QDate(2031, 1, 1));
  EXPECT_EQ(calendar->selectedDate(), QDate(2026, 3, 2));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel")));
  pump();
  EXPECT_FALSE(stored("a-docs").scheduleDate().has_value());
  QTest::mouseClick(docs->dateChip(), Qt::LeftButton);
  pump();
  calendar = presenter_.current()->findChild<QCalendarWidget*>();
  calendar->setSelectedDate(QDate(2026, 3, 6));
  ASSERT_TRUE(presenter_.press(QStringLiteral("OK")));
  pump();
  ASSERT_TRUE(stored("a-docs").scheduleDate().has_value());
  EXPECT_EQ(stored("a-docs").scheduleDate()->toIsoString().substr(0, 10), "2026-03-06");
  EXPECT_EQ(docs->summaryText(), "Scheduled for Friday, Mar 6, 2026 at 23:30");
  EXPECT_EQ(docs->dateChip()->text(), "Friday, Mar 6, 2026");

  // The mirror: read-only, tagged, and never written.
  ScheduleRow* mirror = row("b-mirror");
  ASSERT_NE(mirror, nullptr);
  EXPECT_TRUE(mirror->readOnly());
  EXPECT_TRUE(mirror->findChild<QLabel*>(QStringLiteral("schedule.row.otherDevice"))->isVisibleTo(mirror));
  EXPECT_FALSE(docs->findChild<QLabel*>(QStringLiteral("schedule.row.otherDevice"))->isVisibleTo(docs));
  EXPECT_FALSE(mirror->typeList()->isEnabled());
  EXPECT_FALSE(mirror->timeList()->isEnabled());
  choose(mirror->typeList(), 1);
  EXPECT_EQ(stored("b-mirror").scheduleType(), "daily");
  EXPECT_EQ(mirror->typeList()->currentText(), "Daily");
  shot(QStringLiteral("rows_edited"));
}

// A set made by `sets create` stores "manual" with no time, and its row shows
// 02:00: picking a date stores that time too, since a one-time set without a
// stored time would never run.
TEST_F(ScheduleTest, ADatePickedForARowWithoutAStoredTimeStoresTheTimeItShows) {
  db_.saveSetting("service_install_offered", "1");
  db_.saveBackupSet(typed("a-docs", {.scheduleType = "manual"}));
  open();
  ScheduleRow* docs = row("a-docs");
  ASSERT_NE(docs, nullptr);
  ASSERT_FALSE(stored("a-docs").scheduleTime().has_value());
  QTest::mouseClick(docs->dateChip(), Qt::LeftButton);
  pump();
  auto* calendar = presenter_.current() ? presenter_.current()->findChild<QCalendarWidget*>() : nullptr;
  ASSERT_NE(calendar, nullptr);
  calendar->setSelectedDate(QDate(2026, 3, 6));
  ASSERT_TRUE(presenter_.press(QStringLiteral("OK")));
  pump();
  ASSERT_TRUE(stored("a-docs").scheduleDate().has_value());
  EXPECT_EQ(stored("a-docs").scheduleTime(), std::optional<std::string>("02:00"));
  EXPECT_EQ(docs->summaryText(), "Scheduled for Friday, Mar 6, 2026 at 02:00");
}

TEST_F(ScheduleTest, ALongListReachesItsLastSetAndAChangeKeepsItsRows) {
  db_.saveSetting("service_install_offered", "1");
  constexpr int kSets = 200;
  const auto idOf = [](int i) { return "set-" + std::to_string(1000 + i); };
  for (int i = 0; i < kSets; ++i) {
    db_.saveBackupSet(typed(idOf(i), {.scheduleType = "daily", .scheduleTime = "02:00"}));
  }
  open();
  // The first rows, not every set's.
  const std::size_t first = page_->rows().size();
  EXPECT_GE(first, 4u);
  EXPECT_LT(first, 40u);
  ASSERT_NE(row(idOf(0)), nullptr);
  EXPECT_EQ(row(idOf(kSets - 1)), nullptr);

  // A change re-reads the rows in place: the same row objects, the new value shown.
  const std::vector<ScheduleRow*> before = page_->rows();
  appState().updateBackupSet(stored(idOf(1)).copyWith({.scheduleTime = "09:10"}));
  pump();
  EXPECT_EQ(page_->rows(), before);
  EXPECT_EQ(row(idOf(1))->summaryText(), "Runs every day at 09:10");

  // The scroll bar spans every set: the thumb at the bottom shows the last
  // set's row, the rows in the list's order, and no more of them than a few
  // screens hold (the pool's rows reused).
  QScrollArea* area = page_->findChild<QScrollArea*>(QStringLiteral("schedule.scroll"));
  QScrollBar* bar = area->verticalScrollBar();
  for (int i = 0; i < 6; ++i) {
    bar->setSliderPosition(bar->maximum());
    pump();
  }
  const std::vector<ScheduleRow*> atEnd = page_->rows();
  ASSERT_FALSE(atEnd.empty());
  EXPECT_LT(atEnd.size(), 60u);
  const int firstShown = std::stoi(atEnd.front()->set()->id().substr(4)) - 1000;
  for (std::size_t i = 0; i < atEnd.size(); ++i) {
    ASSERT_EQ(atEnd[i]->set()->id(), idOf(firstShown + static_cast<int>(i))) << "place " << i;
  }
  ScheduleRow* last = row(idOf(kSets - 1));
  ASSERT_NE(last, nullptr);
  const QRect inView(last->mapTo(area->viewport(), QPoint(0, 0)), last->size());
  EXPECT_TRUE(inView.intersects(area->viewport()->rect())) << "the last set's row is in view";
  // The pool's rows are reused: the first ones show other sets now.
  EXPECT_EQ(atEnd.front(), before.front());

  // And back at the top: the first set's row again.
  bar->setSliderPosition(0);
  for (int i = 0; i < 4; ++i) pump();
  ASSERT_NE(row(idOf(0)), nullptr);
}

// The wheel as a person turns it: one notch at a time to whatever widget
// lies under the pointer (a row's drop-down, its label, the gap between
// rows), passed on to each parent while the widget leaves it alone, as the
// application passes on the wheel of the window system.
void turnWheel(QWidget& viewport, QPoint at, int notches) {
  for (int i = 0; i < std::abs(notches); ++i) {
    QWidget* w = viewport.childAt(at);
    if (!w) w = &viewport;
    QPointF local = w->mapFrom(&viewport, at);
    const QPointF global = w->mapToGlobal(local);
    while (w) {
      QWheelEvent wheel(local, global, QPoint(), QPoint(0, notches < 0 ? 120 : -120), Qt::NoButton, Qt::NoModifier,
                        Qt::NoScrollPhase, false);
      wheel.setAccepted(true);
      QApplication::sendEvent(w, &wheel);
      if (wheel.isAccepted() || w->isWindow()) break;
      local += w->pos();
      w = w->parentWidget();
    }
  }
}

// Every part of the rows' list that lies in view is covered by shown rows
// (the gaps between rows aside): the list painted, not blank.
::testing::AssertionResult rowsFillTheView(ScheduleScreen& page, QScrollArea& area) {
  QWidget* view = area.viewport();
  const auto* above = page.findChild<QWidget*>(QStringLiteral("scrollFiller.above"));
  QWidget* list = above ? above->parentWidget() : nullptr;
  if (!list) return ::testing::AssertionFailure() << "no list";
  const QRect listInView(list->mapTo(view, QPoint(0, 0)), list->size());
  const QRect shown = listInView.intersected(view->rect());
  if (shown.isEmpty()) return ::testing::AssertionSuccess();
  std::vector<std::pair<int, int>> covered;
  for (ScheduleRow* row : page.rows()) {
    const QRect r(row->mapTo(view, QPoint(0, 0)), row->size());
    if (r.intersects(shown)) covered.emplace_back(r.top(), r.bottom());
  }
  std::sort(covered.begin(), covered.end());
  int reached = shown.top();
  for (const auto& [top, bottom] : covered) {
    if (top > reached + 12) break;
    reached = std::max(reached, bottom);
  }
  if (reached + 12 >= shown.bottom()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "rows cover the view from " << shown.top() << " to " << reached
                                       << " only, of " << shown.bottom() << " (" << covered.size() << " rows in view)";
}

// A thousand and one sets, the pointer over the list, the wheel turned down
// 500 notches at a time to the end and up again to the top: every step
// shows the rows in view, and the keys and the thumb still move it after.
TEST_F(ScheduleTest, AThousandSetsScrolledByWheelToTheEndAndBackShowRowsAtEveryStep) {
  db_.saveSetting("service_install_offered", "1");
  constexpr int kSets = 1001;
  for (int i = 0; i < kSets; ++i) {
    db_.saveBackupSet(typed("set-" + std::to_string(10000 + i),
                            {.scheduleType = i % 3 == 0 ? "manual" : (i % 3 == 1 ? "weekly" : "daily"),
                             .scheduleTime = "02:00"}));
  }
  open();
  QScrollArea* area = page_->findChild<QScrollArea*>(QStringLiteral("schedule.scroll"));
  ASSERT_NE(area, nullptr);
  QScrollBar* bar = area->verticalScrollBar();
  QWidget* view = area->viewport();
  // The pointer over the rows' drop-downs' column.
  ScheduleRow* firstRow = page_->rows().front();
  const QPoint pointer = firstRow->typeList()->mapTo(view, firstRow->typeList()->rect().center());
  const QPoint middle(pointer.x(), view->height() / 2);

  int steps = 0;
  while (bar->value() < bar->maximum() && steps < 200) {
    const int before = bar->value();
    turnWheel(*view, middle, 500);
    pump();
    pump();
    ++steps;
    ASSERT_TRUE(rowsFillTheView(*page_, *area)) << "after " << steps << " steps down";
    ASSERT_GT(bar->value(), before) << "the wheel over the list scrolls it (step " << steps << ")";
  }
  ASSERT_EQ(bar->value(), bar->maximum());
  EXPECT_NE(row("set-" + std::to_string(10000 + kSets - 1)), nullptr) << "the last set's row at the end";
  shot(QStringLiteral("wheel_end_of_list"));
  while (bar->value() > 0 && steps < 400) {
    turnWheel(*view, middle, -500);
    pump();
    pump();
    ++steps;
    ASSERT_TRUE(rowsFillTheView(*page_, *area)) << "after " << steps << " steps";
  }
  EXPECT_EQ(bar->value(), 0);
  EXPECT_NE(row("set-10000"), nullptr);

  // The thumb and the keys still move it, and it shows what it moved to.
  bar->setSliderPosition(bar->maximum() / 2);
  pump();
  pump();
  EXPECT_TRUE(rowsFillTheView(*page_, *area));
  area->setFocus();
  QTest::keyClick(area, Qt::Key_End, Qt::ControlModifier);
  pump();
  pump();
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(rowsFillTheView(*page_, *area));
  QTest::keyClick(area, Qt::Key_PageUp);
  pump();
  pump();
  EXPECT_TRUE(rowsFillTheView(*page_, *area));
}

// The dark pixels (texts, icons) of the part of the rows' list in view, as
// the window paints it: none when the card is blank.
int darkPixelsOfList(ScheduleScreen& page, QScrollArea& area) {
  QWidget* view = area.viewport();
  const auto* above = page.findChild<QWidget*>(QStringLiteral("scrollFiller.above"));
  QWidget* list = above ? above->parentWidget() : nullptr;
  if (!list) return 0;
  const QRect shown = QRect(list->mapTo(view, QPoint(0, 0)), list->size()).intersected(view->rect());
  if (shown.isEmpty()) return 0;
  const QImage picture = view->grab(shown).toImage();
  int dark = 0;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) dark += qGray(picture.pixel(x, y)) < 128 ? 1 : 0;
  }
  return dark;
}

// A quick wheel on a busy window, in the order the window system's events
// come there: a notch, the list's turn to move its window of rows, the
// layout pass of the list alone (in the height it had) while the passes of
// the card and the page around it are still to come; the rest only after a
// step. With the page opened, left and opened again over 1,001 sets, steps
// of 1, 60 and 500 notches down and one up leave rows painted over the
// whole list area in view at every step.
TEST_F(ScheduleTest, AWheelQuickerThanTheLayoutLeavesTheRowsInViewPaintedAtEveryStep) {
  db_.saveSetting("service_install_offered", "1");
  constexpr int kSets = 1001;
  for (int i = 0; i < kSets; ++i) {
    // Rows of two heights: an hourly row has no line of detail fields (and
    // is disabled here, so that no scheduler pass runs it meanwhile).
    db_.saveBackupSet(typed("set-" + std::to_string(10000 + i),
                            {.enabled = i % 3 != 0, .scheduleType = i % 3 == 0 ? "hourly" : "manual"}));
  }
  open();
  app().mainShell()->select(navIndexOf(QStringLiteral("dashboard")));
  pump();
  open();
  QScrollArea* area = page_->findChild<QScrollArea*>(QStringLiteral("schedule.scroll"));
  ASSERT_NE(area, nullptr);
  QWidget* view = area->viewport();
  QWidget* list = page_->findChild<QWidget*>(QStringLiteral("scrollFiller.above"))->parentWidget();
  const QPoint pointer(view->width() - 8, view->height() / 2);  // the page's margin right of the cards
  int step = 0;
  for (const int notches : {1, 60, 60, 60, 60, 500, 500, 500, -1}) {
    ++step;
    for (int i = 0; i < std::abs(notches); ++i) {
      turnWheel(*view, pointer, notches < 0 ? -1 : 1);
      loop_.runUntilIdle();
      QCoreApplication::sendPostedEvents(list, QEvent::LayoutRequest);
    }
    pump();
    pump();
    const int dark = darkPixelsOfList(*page_, *area);
    EXPECT_TRUE(rowsFillTheView(*page_, *area)) << "step " << step << " (" << notches << " notches)";
    ASSERT_GT(dark, 200) << "the list is blank after step " << step << " (" << notches << " notches)";
  }
  shot(QStringLiteral("quick_wheel_last_step"));
}

// Rows of two heights in blocks (25 Hourly and switched off, 25 One Time,
// and so on), so that the rows built around the view are of one height in
// one place and of the other a screen further: after each wheel step, down
// deep into the list and back, at a notch per turn or all at once, the page
// comes to rest within a few turns of the loop (its window of rows, its
// spacers and its scroll position then stay as they are) with rows over the
// whole list area in view. An estimate that followed the rows built now
// moved the window at every turn, for good.
TEST_F(ScheduleTest, RowsOfTwoHeightsComeToRestAfterEveryWheelStep) {
  db_.saveSetting("service_install_offered", "1");
  constexpr int kSets = 1001;
  for (int i = 0; i < kSets; ++i) {
    const bool hourly = (i / 25) % 2 == 1;
    db_.saveBackupSet(typed("set-" + std::to_string(10000 + i),
                            {.enabled = !hourly, .scheduleType = hourly ? "hourly" : "manual"}));
  }
  open();
  QScrollArea* area = page_->findChild<QScrollArea*>(QStringLiteral("schedule.scroll"));
  ASSERT_NE(area, nullptr);
  QScrollBar* bar = area->verticalScrollBar();
  QWidget* view = area->viewport();
  auto* filler = page_->findChild<ScrollFiller*>();
  ASSERT_NE(filler, nullptr);
  const QPoint pointer(view->width() - 8, view->height() / 2);
  const auto where = [&] {
    return std::vector<long long>{bar->value(), bar->maximum(), static_cast<long long>(filler->first()),
                                  static_cast<long long>(filler->last()), filler->topSpacer()->height()};
  };
  struct Step {
    int notches;
    bool oneTurnEach;
  };
  int step = 0;
  for (const Step s : {Step{60, false}, Step{500, true}, Step{500, false}, Step{300, false}, Step{-60, true},
                       Step{-500, false}, Step{500, true}, Step{-1, false}}) {
    ++step;
    SCOPED_TRACE("step " + std::to_string(step) + ": " + std::to_string(s.notches) + " notches");
    for (int i = 0; i < std::abs(s.notches); ++i) {
      turnWheel(*view, pointer, s.notches < 0 ? -1 : 1);
      if (s.oneTurnEach) loop_.runUntilIdle();
    }
    int turns = 0;
    std::vector<long long> last = where();
    for (int still = 0; still < 10 && turns < 60; ++turns) {
      pump();
      const std::vector<long long> now = where();
      still = now == last ? still + 1 : 0;
      last = now;
    }
    ASSERT_LT(turns, 60) << "the page kept moving with no input: value, maximum, first, last, top spacer "
                         << last[0] << ", " << last[1] << ", " << last[2] << ", " << last[3] << ", " << last[4];
    EXPECT_TRUE(rowsFillTheView(*page_, *area));
  }
  EXPECT_GT(filler->first(), 0u) << "the steps reached into the list";
  shot(QStringLiteral("two_heights_at_rest"));
}

// The wheel over a row's drop-down scrolls the page and leaves the choice
// alone; once the drop-down has focus (clicked or tabbed to), the wheel is
// its own and steps through the choices.
TEST_F(ScheduleTest, WheelOverADropDownScrollsThePageUnlessItHasFocus) {
  db_.saveSetting("service_install_offered", "1");
  for (int i = 0; i < 30; ++i) {
    db_.saveBackupSet(typed("set-" + std::to_string(100 + i), {.scheduleType = "manual"}));
  }
  open();
  QScrollArea* area = page_->findChild<QScrollArea*>(QStringLiteral("schedule.scroll"));
  QScrollBar* bar = area->verticalScrollBar();
  ScheduleRow* r = row("set-100");
  ASSERT_NE(r, nullptr);
  QComboBox* type = r->typeList();
  ASSERT_EQ(type->currentText(), "One Time");
  const QPoint over = type->mapTo(area->viewport(), type->rect().center());
  const int before = bar->value();
  turnWheel(*area->viewport(), over, 5);
  pump();
  EXPECT_GT(bar->value(), before) << "the page scrolled";
  EXPECT_EQ(type->currentText(), "One Time");
  EXPECT_EQ(stored("set-100").scheduleType(), "manual");

  bar->setValue(0);
  pump();
  app().window().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&app().window()));
  type->setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(type->hasFocus());
  const QPoint again = type->mapTo(area->viewport(), type->rect().center());
  turnWheel(*area->viewport(), again, 1);
  pump();
  EXPECT_EQ(bar->value(), 0) << "a focused drop-down keeps the wheel";
}

TEST_F(ScheduleTest, NoSets) {
  db_.saveSetting("service_install_offered", "1");
  open();
  EXPECT_TRUE(page_->findChild<QLabel*>(QStringLiteral("schedule.noSets"))->isVisible());
  EXPECT_EQ(page_->findChild<QLabel*>(QStringLiteral("schedule.noSets"))->text(), "No backup sets configured yet.");
  EXPECT_TRUE(page_->rows().empty());
}

}  // namespace
}  // namespace corvane::ui::testing
