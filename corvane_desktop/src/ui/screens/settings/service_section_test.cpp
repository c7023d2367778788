// The Settings page's background service section over the fake task
// control: the label and buttons per state, what the section says the
// service is on this system, the first probe and the 5-s poll, the busy
// rules while an action runs, each result's message and the error box.
#include <gtest/gtest.h>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "ui/app/main_shell.h"
#include "ui/screens/settings/security_rows.h"
#include "ui/screens/settings/settings_rules.h"
#include "ui/screens/settings/settings_screen.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"
#include "ui/widgets/progress_ring.h"

namespace corvane::ui::testing {
namespace {

class ServiceSectionTest : public UiTest {
 protected:
  ServiceSection* open() {
    startApp();
    click(QStringLiteral("nav.settings"));
    auto* section = find<ServiceSection>("settings.service");
    EXPECT_NE(section, nullptr);
    return section;
  }
  QStringList shownButtons() {
    QStringList out;
    for (const char* name : {"install", "start", "stop", "uninstall"}) {
      auto* b = find<QPushButton>(QStringLiteral("settings.service.") + QString::fromLatin1(name));
      if (b && !b->isHidden()) out << QString::fromLatin1(name);
    }
    return out;
  }
  QString label() { return find<QLabel>("settings.service.label")->text(); }
  QString lastMessage() const { return presenter_.messages.empty() ? QString() : presenter_.messages.back().text; }
  MessageKind lastKind() const { return presenter_.messages.empty() ? MessageKind::neutral : presenter_.messages.back().kind; }
};

TEST_F(ServiceSectionTest, LabelAndButtonsPerState) {
  startApp();
  service_.current = ServiceStatus{.installed = true, .state = "running", .message = std::nullopt};
  find<QAbstractButton>("nav.settings")->click();  // not pumped yet: no status
  EXPECT_EQ(label(), "Checking...");
  EXPECT_EQ(shownButtons(), QStringList{"install"});
  struct Case {
    ServiceStatus status;
    const char* label;
    QStringList buttons;
    bool errorBox;
  };
  const Case cases[] = {
      {{.installed = true, .state = "running", .message = std::nullopt}, "Running", {"stop", "uninstall"}, false},
      {{.installed = true, .state = "stopped", .message = std::nullopt}, "Stopped", {"start", "uninstall"}, false},
      {{.installed = false, .state = "not_installed", .message = std::nullopt}, "Not installed", {"install"}, false},
      {{.installed = false, .state = "error", .message = std::string("schtasks failed: access denied")}, "Error",
       {"install"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    service_.current = c.status;
    find<ServiceSection>("settings.service")->refresh();
    pump();
    EXPECT_EQ(label(), c.label);
    EXPECT_EQ(shownButtons(), c.buttons);
    auto* box = find<QLabel>("settings.service.error");
    EXPECT_EQ(box->isVisibleTo(box->window()), c.errorBox);
    if (c.errorBox) {
      EXPECT_EQ(box->text(), "schtasks failed: access denied");
    }
    shoot(find("settings.service"), QStringLiteral("settings/service-") + QString::fromLatin1(c.label).toLower().replace(' ', '-'),
          QSize(900, 300));
  }
}

TEST_F(ServiceSectionTest, SaysWhatTheServiceIsOnThisSystem) {
  // Installed and not, the section and the note on starting at login speak
  // of this system: on Linux nothing of Windows (its registration, its
  // prompt, its toasts).
  const ServiceSectionTexts texts = serviceSectionTexts(thisHostSystem());
  service_.current = ServiceStatus{.installed = true, .state = "running", .message = std::nullopt};
  open();
  pump();
  EXPECT_EQ(find<QLabel>("settings.service.title")->text(), texts.title);
  EXPECT_EQ(find<ServiceSection>("settings.service")->accessibleName(), texts.title);
  EXPECT_EQ(find<QLabel>("settings.service.text")->text(), texts.installed);
  shoot(find("settings.service"), QStringLiteral("settings/service-this-system-installed"), QSize(900, 300));
  service_.current = ServiceStatus{.installed = false, .state = "not_installed", .message = std::nullopt};
  find<ServiceSection>("settings.service")->refresh();
  pump();
  EXPECT_EQ(find<QLabel>("settings.service.text")->text(), texts.notInstalled);
  shoot(find("settings.service"), QStringLiteral("settings/service-this-system-not-installed"), QSize(900, 300));
  const QString login = find<QLabel>("settings.startOnBoot.text")->text();
  EXPECT_EQ(login, startOnBootNote(thisHostSystem()));
  if (thisHostSystem() != HostSystem::windows) {
    for (const QString& text : {find<QLabel>("settings.service.title")->text(), texts.installed, texts.notInstalled,
                                login}) {
      EXPECT_FALSE(text.contains(QStringLiteral("Windows"))) << text.toStdString();
      EXPECT_FALSE(text.contains(QStringLiteral("toast"))) << text.toStdString();
    }
  }
}

TEST_F(ServiceSectionTest, ProbesEveryFiveSecondsWhileThePageIsOpen) {
  // The window probes the task elsewhere too: the page adds one probe
  // every 5 s while it is open, and none once it is closed.
  open();
  int before = service_.statusCalls;
  advance(std::chrono::seconds(15));
  pump();
  const int open15 = service_.statusCalls - before;
  click(QStringLiteral("nav.dashboard"));
  before = service_.statusCalls;
  advance(std::chrono::seconds(15));
  pump();
  const int closed15 = service_.statusCalls - before;
  EXPECT_EQ(open15 - closed15, 3) << open15 << " probes open, " << closed15 << " closed";
}

TEST_F(ServiceSectionTest, AnActionDisablesEverythingAndShowsItsResult) {
  open();
  find<QPushButton>("settings.service.install")->click();  // not pumped: the request waits for the worker
  // Busy until the worker answers: every button and the refresh button off,
  // the ring in the install button.
  EXPECT_TRUE(find<ServiceSection>("settings.service")->busy());
  EXPECT_FALSE(find<QPushButton>("settings.service.install")->isEnabled());
  EXPECT_FALSE(find("settings.service.refresh")->isEnabled());
  auto* ring = find<QPushButton>("settings.service.install")->findChild<ProgressRing*>();
  ASSERT_NE(ring, nullptr);
  EXPECT_TRUE(ring->isVisibleTo(ring->window()));
  shoot(find("settings.service"), "settings/service-installing", QSize(900, 260));
  pump();
  EXPECT_EQ(service_.installs, 1);
  EXPECT_EQ(lastMessage(), "Background service installed");
  EXPECT_EQ(lastKind(), MessageKind::success);
  EXPECT_EQ(presenter_.messages.back().duration, std::chrono::seconds(5));
  // The probe after the action shows the running task.
  EXPECT_EQ(label(), "Running");
  EXPECT_EQ(shownButtons(), (QStringList{"stop", "uninstall"}));
  EXPECT_TRUE(find("settings.service.refresh")->isEnabled());

  struct Case {
    ServiceResult result;
    MessageKind kind;
  };
  const Case cases[] = {{ServiceResult::warn("Stopped; a backup was cut short"), MessageKind::warning},
                        {ServiceResult::error("The administrator prompt was declined"), MessageKind::error}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.message);
    service_.otherResult = c.result;
    click(QStringLiteral("settings.service.stop"));
    pump();
    EXPECT_EQ(lastMessage().toStdString(), c.result.message);
    EXPECT_EQ(lastKind(), c.kind);
    EXPECT_TRUE(find<QPushButton>("settings.service.stop")->isEnabled());
  }
}

// An action that fails with an error instead of a result.
struct ThrowingControl : FakeServiceControl {
  ServiceResult requestElevatedStart() override { throw std::runtime_error("the relaunch could not start"); }
};

TEST_F(ServiceSectionTest, AnErrorOfTheActionIsNamedByItsLabel) {
  ThrowingControl control;
  control.current = ServiceStatus{.installed = true, .state = "stopped", .message = std::nullopt};
  startApp(nullptr, false);
  PageContext& pages = app().pages();
  PageContext context{pages.bridge, pages.presenter, pages.urls, pages.clipboard, control};
  ServiceSection section(context);
  pump();
  EXPECT_EQ(section.status()->state, "stopped");
  section.findChild<QPushButton*>("settings.service.start")->click();
  pump();
  EXPECT_EQ(lastMessage(), "Start failed: the relaunch could not start");
  EXPECT_EQ(lastKind(), MessageKind::error);
  EXPECT_FALSE(section.busy());
}

}  // namespace
}  // namespace corvane::ui::testing
