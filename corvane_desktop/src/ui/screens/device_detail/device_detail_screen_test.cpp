// The device detail page through its widgets: the header, the sets, the
// four views of the jobs section with their loading rules, the identity
// rows, the placeholder, the app bar's title and refresh button, a page
// closed during a load, and the alias dialog. Each state is pictured.
#include <QtTest/QTest>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include "ui/app/page_host.h"
#include "ui/screens/device_detail/device_alias_dialog.h"
#include "ui/screens/device_detail/device_detail_test_fixture.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/message_bar.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/progress_ring.h"

namespace corvane::ui::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The second device of the seeded account. Its alias, and its lack of sets and jobs, make it the
// counterpart to this machine's own device.
constexpr const char* kOther = "0b7e9f10-1111-4222-8333-944455556666";

// Tests open the page and then call pump() to let the backend's answer in. Checks between the two
// see the page as the constructor left it, with the first load still running.
class DeviceDetailScreenTest : public DeviceDetailTest {
 protected:
  // This device with two sets and four jobs; another device with none.
  void seedAccount() {
    BackupSetFields docs;
    // The owner id is what ties a set to the page: drawSets() asks only for the sets of the page's
    // device.
    docs.owningDeviceId = deviceId_;
    docs.lastRunStatus = "completed";
    // Three paths, which the card sums up as "3 source path(s)".
    docs.includePaths = {"C:/Users/ada/Documents", "C:/Users/ada/Desktop", "D:/Projects"};
    db_.saveBackupSet(manualSet("set-docs", "Documents and projects", docs));
    // No last run status is given here, so the card shows a dash in its place.
    BackupSetFields photos;
    photos.owningDeviceId = deviceId_;
    db_.saveBackupSet(manualSet("set-photos", "Photos", photos));
    // Seen 26 hours ago, which is one whole day and reads "1d ago" in the header line.
    seedDevice({.id = kOther, .name = "RECEPTION-02", .alias = "Front desk", .agentVersion = "v1.26.0",
                .lastSeen = now_ - hours(26), .created = now_ - hours(24 * 90)});
    // The size is 1024 * 1024 * 1024 bytes and reads "1.00 GB".
    seedJob(deviceId_, {.status = "completed", .setName = "Documents and projects", .jobType = "file",
                        .startedAt = "2026-03-05T14:07:00Z", .totalBytes = 1073741824});
    // A name of nothing but spaces counts as no name, so the card's title falls back to the job
    // type, "hyperv". A size of 0 is shown as a dash.
    seedJob(deviceId_, {.status = "failed", .setName = "   ", .jobType = "hyperv",
                        .startedAt = "2026-03-04T09:00:00Z", .totalBytes = 0});
    // No size is given at all, unlike the 0 above: the card hides its size label.
    seedJob(deviceId_, {.status = "running", .setName = "Photos", .jobType = "file",
                        .startedAt = "2026-03-03T22:15:00Z"});
    // With neither a name nor a type the title is "?" and the type pill is hidden. The start text
    // cannot be read as a date and is shown as it stands; 500 / 1024 = 0.49, shown as "0.5 KB".
    seedJob(deviceId_, {.status = "cancelled", .setName = std::nullopt, .jobType = std::nullopt,
                        .startedAt = "(not a date)", .totalBytes = 500});
  }
  // loadDevices() has to come last: the page looks its record up in the state's list and never
  // reloads it, so the records must be complete before the list is read.
  void start() {
    seedAccount();
    startApp();
    describeThisDevice();  // after the start-up heartbeat, which marks the device seen now
    loadDevices();
  }
};

// Follows one page from the first load to the filled state, with a card for each kind of job that
// seedAccount() makes.
TEST_F(DeviceDetailScreenTest, ThisDeviceWithItsSetsJobsAndIdentity) {
  start();
  open(deviceId_);
  // Before the first answer: the ring in the jobs section and on the refresh button.
  EXPECT_TRUE(page_->loading());
  EXPECT_TRUE(shownInPage("device.jobs.ring"));
  EXPECT_FALSE(find<QToolButton>(QStringLiteral("device.refresh"))->isEnabled());
  EXPECT_TRUE(find<ProgressRing>(QStringLiteral("device.refresh.ring"))->isVisible());
  EXPECT_EQ(find<ProgressRing>(QStringLiteral("device.refresh.ring"))->width(), 16);
  EXPECT_TRUE(jobCards().empty());
  shot(QStringLiteral("first_load"));
  // Lets the answer arrive. The checks above hold only before this call, those below only after
  // it.
  pump();

  EXPECT_EQ(appBarTitle(), "PC-01");
  // The title was already right when the page was pushed, because the constructor runs sync()
  // before openDeviceDetail() reads it.
  EXPECT_EQ(presenter_.pushedTitles, QStringList({"PC-01"}));
  EXPECT_EQ(inPage<ElidedLabel>("device.name")->text(), "PC-01");
  EXPECT_TRUE(shownInPage("device.thisDevice"));
  EXPECT_EQ(inPage<Chip>("device.thisDevice")->colour(), AppTheme::brand());
  // This machine's own record names the system it runs, whatever the account was told ("windows").
  const bool windows = thisHostSystem() == HostSystem::windows;
  const QString platform = windows ? QStringLiteral("windows") : QStringLiteral("linux");
  // This device has no alias, so the line starts with the platform. Compare the other device,
  // whose alias is the title and whose line starts with its host name.
  EXPECT_EQ(inPage<ElidedLabel>("device.headerLine")->text(), platform + " · agent v1.27.3 · last seen 1m ago");
  EXPECT_TRUE(inPage<QToolButton>("device.editAlias")->isEnabled());
  EXPECT_EQ(inPage<QToolButton>("device.editAlias")->toolTip(), "Edit alias");

  const auto sets = setCards();
  // An ASSERT, not an EXPECT, because the lines below index into the list and must not run with
  // fewer cards.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0]->nameLabel()->text(), "Documents and projects");
  EXPECT_EQ(sets[0]->summaryLabel()->text(), "3 source path(s) · schedule manual · 1 destination(s)");
  EXPECT_EQ(sets[0]->lastRunLabel()->text(), "completed");
  EXPECT_EQ(sets[1]->lastRunLabel()->text(), "—");
  EXPECT_FALSE(shownInPage("device.sets.hint"));

  EXPECT_FALSE(page_->loading());
  EXPECT_TRUE(find<QToolButton>(QStringLiteral("device.refresh"))->isEnabled());
  EXPECT_FALSE(find<ProgressRing>(QStringLiteral("device.refresh.ring"))->isVisible());
  EXPECT_FALSE(shownInPage("device.jobs.ring"));
  EXPECT_FALSE(shownInPage("device.jobs.error"));
  EXPECT_FALSE(shownInPage("device.jobs.hint"));
  const auto jobs = jobCards();
  ASSERT_EQ(jobs.size(), 4u);  // newest first, as the backend lists them
  // What one card should show. The icon and the status pill have separate colours because they can
  // differ, as they do for the cancelled job.
  struct Row {
    const char* title;
    const char* icon;
    QColor iconColour;
    bool typePill;
    QColor statusColour;
    const char* started;
    const char* size;  // nullptr: not shown
  };
  const std::vector<Row> expected = {
      {"Documents and projects", "check_circle", AppTheme::success(), true, AppTheme::success(), "Mar 5 14:07", "1.00 GB"},
      {"hyperv", "error", AppTheme::error(), true, AppTheme::error(), "Mar 4 09:00", "—"},
      {"Photos", "sync", AppTheme::brand(), true, AppTheme::brand(), "Mar 3 22:15", nullptr},
      {"?", "help_outline", AppTheme::muted(), false, AppTheme::warning(), "(not a date)", "0.5 KB"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].title);
    EXPECT_EQ(jobs[i]->titleLabel()->text(), expected[i].title);
    EXPECT_EQ(jobs[i]->iconName(), expected[i].icon);
    // isVisibleTo() asks about the pill within its card, so the answer does not depend on whether
    // the card or the window itself is on screen.
    EXPECT_EQ(jobs[i]->typePill()->isVisibleTo(jobs[i]), expected[i].typePill);
    EXPECT_EQ(jobs[i]->statusPill()->colour(), expected[i].statusColour);
    EXPECT_EQ(jobs[i]->startedLabel()->text(), expected[i].started);
    EXPECT_EQ(jobs[i]->sizeLabel()->isVisibleTo(jobs[i]), expected[i].size != nullptr);
    if (expected[i].size) {
      EXPECT_EQ(jobs[i]->sizeLabel()->text(), expected[i].size);
    }
  }

  EXPECT_EQ(identity("Hostname"), "PC-01");
  // The label's parent is the row widget that drawIdentity() hides, so this checks that the whole
  // row is gone and not only its value.
  EXPECT_FALSE(inPage("device.identity.Alias")->parentWidget()->isVisibleTo(page_));
  EXPECT_EQ(identity("Platform"), platform);
  // Off Windows the own record takes its OS version from the running system, so the expected text
  // is read from the state and not written out.
  EXPECT_EQ(identity("OSVersion"), windows ? QStringLiteral("10.0.19045")
                                           : QString::fromStdString(appState().osVersionText()));
  EXPECT_EQ(identity("AgentVersion"), "v1.27.3");
  EXPECT_EQ(identity("DeviceID"), QString::fromStdString(deviceId_));
  EXPECT_EQ(identity("Status"), "active");
  EXPECT_EQ(identity("Registered"), "2026-01-12 08:30:05");
  EXPECT_TRUE(inPage<QLabel>("device.identity.DeviceID")->textInteractionFlags() & Qt::TextSelectableByMouse);
  shot(QStringLiteral("this_device"));
}

// The other device has an alias, no sets and no jobs, so both hints appear and the alias row is
// shown.
TEST_F(DeviceDetailScreenTest, AnotherDeviceWithoutSetsShowsItsAliasAndTheOtherHint) {
  start();
  open(kOther);
  pump();
  EXPECT_EQ(appBarTitle(), "Front desk");
  EXPECT_FALSE(shownInPage("device.thisDevice"));
  // The alias is the title here, so the line gives the host name that it covers.
  EXPECT_EQ(inPage<ElidedLabel>("device.headerLine")->text(), "RECEPTION-02 · agent v1.26.0 · last seen 1d ago");
  EXPECT_TRUE(setCards().empty());
  EXPECT_TRUE(shownInPage("device.sets.hint"));
  EXPECT_EQ(inPage<QLabel>("device.sets.hint")->text(),
            "This device has not created any backup sets that have synced to your account yet.");
  EXPECT_TRUE(shownInPage("device.jobs.hint"));
  EXPECT_EQ(inPage<QLabel>("device.jobs.hint")->text(), "No backup runs recorded for this device yet.");
  EXPECT_TRUE(jobCards().empty());
  EXPECT_EQ(identity("Alias"), "Front desk");
  EXPECT_TRUE(inPage("device.identity.Alias")->parentWidget()->isVisibleTo(page_));
  EXPECT_EQ(identity("AgentVersion"), "v1.26.0");
  EXPECT_EQ(identity("Platform"), "windows") << "another device's record as the account lists it";
  shot(QStringLiteral("other_device"));
}

// Does not use start(), since seedAccount() would give this device two sets. The hint for the own
// device differs from the one for other devices, which drawSets() chooses by comparing ids.
TEST_F(DeviceDetailScreenTest, ThisDeviceWithoutSetsPointsToTheBackupTab) {
  startApp();
  describeThisDevice();
  loadDevices();
  open(deviceId_);
  pump();
  EXPECT_EQ(inPage<QLabel>("device.sets.hint")->text(),
            "No backup sets on this device yet. Open the Backup tab to create one.");
  EXPECT_TRUE(shownInPage("device.sets.hint"));
}

// An id missing from the list gets a placeholder record for the header and the identity rows. The
// load does not depend on the list and goes out all the same.
TEST_F(DeviceDetailScreenTest, UnknownIdShowsThePlaceholderWhileTheJobsStillLoad) {
  start();
  const std::string unknown = "99999999-aaaa-4bbb-8ccc-dddddddddddd";
  open(unknown);
  // Checked before pump(): the placeholder comes from sync() in the constructor and needs no
  // answer.
  EXPECT_EQ(appBarTitle(), "(loading)");
  EXPECT_EQ(inPage<ElidedLabel>("device.name")->text(), "(loading)");
  // The placeholder has no agent version, so only the "v" put before it is left.
  EXPECT_EQ(inPage<ElidedLabel>("device.headerLine")->text(), "unknown · agent v · last seen never");
  EXPECT_EQ(identity("Hostname"), "(loading)");
  EXPECT_EQ(identity("Platform"), "unknown");
  EXPECT_EQ(identity("Status"), "active");
  EXPECT_EQ(identity("AgentVersion"), "v");
  // The placeholder takes the page's clock as its registration time, which the test fixes at now_.
  EXPECT_EQ(identity("Registered"), localDateTimeText(now_));
  EXPECT_FALSE(inPage("device.identity.OSVersion")->parentWidget()->isVisibleTo(page_));
  EXPECT_TRUE(shownInPage("device.jobs.ring"));
  shot(QStringLiteral("unknown_id"));
  pump();
  // The jobs section asked the backend all the same; the stand-in knows no such device.
  EXPECT_EQ(requestsTo("/devices/" + unknown).size(), 1u);
  EXPECT_TRUE(shownInPage("device.jobs.error"));
  // A failed load changes the jobs section only; the placeholder stays in the other fields.
  EXPECT_EQ(identity("Hostname"), "(loading)");
}

// Goes through three loads: one that succeeds, one that fails and one that succeeds again. The
// detail of the first is kept through the failure.
TEST_F(DeviceDetailScreenTest, RefreshKeepsTheOldCardsAndAFailureReplacesThemUntilALoadSucceeds) {
  start();
  open(deviceId_);
  pump();
  ASSERT_EQ(jobCards().size(), 4u);

  // A refresh that will fail: until its answer the cards stay, with no
  // ring in the section, and the button waits with its ring.
  standin::AccountBackendFault fault;
  fault.method = "GET";
  fault.pathPrefix = "/functions/v1/devices/" + deviceId_;
  fault.status = 500;
  fault.body = R"({"error":"detail store unavailable"})";
  // The fault is added once and not taken back, yet the last refresh below is expected to succeed:
  // the test counts on one request using it up.
  server_->addFault(fault);
  QTest::mouseClick(find<QToolButton>(QStringLiteral("device.refresh")), Qt::LeftButton);
  // The click runs refresh() at once, which sets loading_ and redraws before any answer, so no
  // pump() is needed here.
  EXPECT_TRUE(page_->loading());
  EXPECT_EQ(jobCards().size(), 4u);
  EXPECT_FALSE(shownInPage("device.jobs.ring"));
  EXPECT_FALSE(find<QToolButton>(QStringLiteral("device.refresh"))->isEnabled());
  EXPECT_TRUE(find<ProgressRing>(QStringLiteral("device.refresh.ring"))->isVisible());
  shot(QStringLiteral("refreshing"));
  pump();

  // The failure shows its ApiException text in place of the cards; header and sets stay.
  EXPECT_TRUE(jobCards().empty());
  ASSERT_TRUE(shownInPage("device.jobs.error"));
  // The part up to the colon comes from drawJobs(), the rest from the error: the status and the
  // text of the "error" field in the body.
  EXPECT_EQ(inPage<DeviceErrorRow>("device.jobs.error")->text(),
            "Could not load jobs: ApiException(500): detail store unavailable");
  EXPECT_FALSE(shownInPage("device.jobs.hint"));
  EXPECT_EQ(setCards().size(), 2u);
  EXPECT_EQ(appBarTitle(), "PC-01");
  shot(QStringLiteral("job_error"));

  // The next refresh clears the error as it starts and shows the kept cards meanwhile.
  QTest::mouseClick(find<QToolButton>(QStringLiteral("device.refresh")), Qt::LeftButton);
  EXPECT_FALSE(shownInPage("device.jobs.error"));
  // The four cards come back before the new answer, drawn from the detail that the failed load
  // left in place.
  EXPECT_EQ(jobCards().size(), 4u);
  pump();
  EXPECT_EQ(jobCards().size(), 4u);
  EXPECT_FALSE(shownInPage("device.jobs.error"));
}

// Without an earlier detail there are no cards to keep, so the failure leaves the error row as the
// only part of the section.
TEST_F(DeviceDetailScreenTest, FirstLoadFailureShowsTheErrorAlone) {
  start();
  standin::AccountBackendFault fault;
  fault.method = "GET";
  fault.pathPrefix = "/functions/v1/devices/" + deviceId_;
  fault.status = 503;
  // Markup in the message, to show that text from the backend is displayed letter for letter.
  fault.body = R"({"error":"<b>maintenance</b>"})";
  server_->addFault(fault);
  open(deviceId_);
  pump();
  EXPECT_FALSE(shownInPage("device.jobs.ring"));
  EXPECT_FALSE(shownInPage("device.jobs.hint"));
  EXPECT_TRUE(jobCards().empty());
  auto* text = inPage<QLabel>("device.jobs.error.text");
  EXPECT_EQ(text->text(), "Could not load jobs: ApiException(503): <b>maintenance</b>");
  // text() returns the same string for rich and plain text, so the format has to be checked as
  // well.
  EXPECT_EQ(text->textFormat(), Qt::PlainText);
}

// Covers both guards of the load's callback: first a page that is closed but still exists, then
// one that is already deleted when the answer comes.
TEST_F(DeviceDetailScreenTest, ClosingThePageDuringALoadShowsNothing) {
  start();
  // A QPointer turns null when the page is deleted, which lets the test tell closed from deleted.
  QPointer<DeviceDetailScreen> page = open(deviceId_);
  const std::size_t messages = presenter_.messages.size();
  // Back before the answer: the page is closed, its deletion still pending;
  // the answer changes nothing on it.
  click(QStringLiteral("appBar.back"));
  EXPECT_EQ(app().pageHost().pushedCount(), 0);
  pump();
  ASSERT_FALSE(page.isNull());
  // The callback returned at the closed_ check before it could clear loading_, so the page still
  // counts as loading although the answer has come.
  EXPECT_TRUE(page->loading());
  // Looks for any card at all, hidden ones included, so it proves that none was made.
  EXPECT_TRUE(page->findChildren<DeviceJobCard*>().empty());
  EXPECT_EQ(presenter_.messages.size(), messages);
  EXPECT_EQ(requestsTo("/devices/" + deviceId_).size(), 1u) << "the load itself went out";
  // Runs the pending deletion now, so that the next line can see the page gone.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(page.isNull());

  // Closed before the load even started its request, with the answer arriving after deletion.
  page = open(kOther);
  app().pageHost().pop();
  // The deletion is forced before pump(), so the answer finds a null QPointer and not just a
  // closed page.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(page.isNull());
  pump();
  EXPECT_EQ(presenter_.messages.size(), messages);
}

// Uses the other device because its alias makes the Alias row visible and so part of the Tab
// order.
TEST_F(DeviceDetailScreenTest, KeyboardReachesEveryControlInOrderAndEachHasAName) {
  start();
  open(kOther);
  pump();
  // The walk covers the page's parent because the back and refresh buttons belong to the app bar,
  // outside the page itself.
  QWidget* frame = page_->parentWidget();
  QStringList order;
  QWidget* start = find(QStringLiteral("appBar.back"));
  QWidget* w = start;
  // The focus chain is a ring, so following it from the back button returns there and ends the
  // loop. Widgets that are hidden, disabled or not reached by Tab are passed over, since the chain
  // holds them too.
  do {
    if (frame->isAncestorOf(w) && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
      order << w->objectName();
      EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
    }
    w = w->nextInFocusChain();
  } while (w != start);
  // The identity values appear because addIdentity() gives each one a focus policy, and they
  // follow the order in which it made the rows.
  EXPECT_EQ(order, QStringList({"appBar.back", "device.refresh", "device.editAlias", "device.identity.Hostname",
                                "device.identity.Alias", "device.identity.Platform", "device.identity.OSVersion",
                                "device.identity.AgentVersion", "device.identity.DeviceID", "device.identity.Status",
                                "device.identity.Registered"}));
  // The accessible name joins label and value and keeps the space that the object name drops.
  EXPECT_EQ(inPage("device.identity.DeviceID")->accessibleName(), QStringLiteral("Device ID: ") + kOther);
}

}  // namespace
}  // namespace corvane::ui::testing
