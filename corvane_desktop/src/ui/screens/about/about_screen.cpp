/*
 * Builds the About page as one scrolling column of section cards, once, in the constructor, and
 * answers its buttons. Paths are worked out first, because the sections copy them into labels.
 * Clicks leave through the context: folders and links to the URL opener, the log read and the
 * connectivity test to the bridge, the update check to the state's service. What comes back is
 * shown through the presenter. The connectivity and update answers may arrive after the page is
 * gone, so they hold it by QPointer and drop the message then.
 */
#include "ui/screens/about/about_screen.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDate>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <filesystem>

#include "services/update/update_service.h"
#include "ui/screens/about/about_sections.h"
#include "ui/screens/about/apply_log_dialog.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "services/storage/cloud_backend.h"
#include "ui/widgets/connectivity_status_row.h"
#include "ui/widgets/page_heading.h"

namespace corvane::ui {

AboutScreen::AboutScreen(PageContext& context, QWidget* parent) : AboutScreen(context, processEnv(), parent) {}

AboutScreen::AboutScreen(PageContext& context, EnvReader env, QWidget* parent)
    : Page(context, QStringLiteral("screen.about"), parent), env_(std::move(env)) {
  setAccessibleName(QStringLiteral("About"));
  // The paths have to be set before build(): pathsSection copies them into its labels, and nothing
  // here rewrites those labels later.
  stageDir_ = aboutUpdateStageDir(env_);
  applyLogPath_ = aboutApplyLogPath(env_);
  executable_ = QCoreApplication::applicationFilePath();
  build();
}

void AboutScreen::build() {
  const ScrollingColumn frame = addScrollingColumn(QStringLiteral("about"), spacing::page, spacing::s);
  QWidget* content = frame.content;
  QVBoxLayout* column = addPageHeading(content, QStringLiteral("About"),
                                       QStringLiteral("This build, where it lives, and where to find help."));
  column->setSpacing(spacing::l);
  // The cards are created in the order they are shown. Qt's default focus chain follows creation
  // order, so moving one of these calls also moves its buttons in the Tab order.
  column->addWidget(new AboutHeaderCard(content));
  column->addWidget(buildSection(content));
  column->addWidget(pathsSection(content));
  column->addWidget(cloudSection(content));
  column->addWidget(resourcesSection(content));
  column->addWidget(legalSection(content));
  column->addWidget(updatesSection(content));
  // The stretch takes the spare height of a tall window, so the cards keep their own height at the
  // top.
  column->addStretch(1);
}

AboutSection* AboutScreen::buildSection(QWidget* content) {
  const QString version = QString::fromLatin1(kRunningVersion);
  auto* build = new AboutSection(QStringLiteral("about.build"), QStringLiteral("build"), QStringLiteral("Build"), content);
  build->addInfo(QStringLiteral("Version"), version);
  build->addInfo(QStringLiteral("Channel"), QStringLiteral("stable"));
#ifdef _WIN32
  build->addInfo(QStringLiteral("Platform"), QStringLiteral("Windows"));
  build->addInfo(QStringLiteral("OS Version"), QString::fromStdString(state().osVersion()));
#else
  build->addInfo(QStringLiteral("Platform"), QStringLiteral("Linux"));
  // The state's text names Windows (what the backend is told); here the
  // system's own name and version are the true ones.
  build->addInfo(QStringLiteral("OS Version"), QString::fromStdString(state().osVersionText()));
#endif
  return build;
}

AboutSection* AboutScreen::pathsSection(QWidget* content) {
  const QString installDir = QFileInfo(executable_).absolutePath();
  auto* paths = new AboutSection(QStringLiteral("about.paths"), QStringLiteral("folder"),
                                 QStringLiteral("Install & Update Paths"), content);
  paths->addInfo(QStringLiteral("Running executable"), executable_);
  paths->addInfo(QStringLiteral("Install folder"), installDir);
  paths->addInfo(QStringLiteral("Update download location"), stageDir_);
  paths->addInfo(QStringLiteral("Apply log"), applyLogPath_);
  QPushButton* openInstall = paths->addAction(QStringLiteral("about.openInstall"), QStringLiteral("folder"),
                                              QStringLiteral("Open install folder"));
  QPushButton* openUpdates = paths->addAction(QStringLiteral("about.openUpdates"), QStringLiteral("download"),
                                              QStringLiteral("Open update folder"));
  QPushButton* showLog = paths->addAction(QStringLiteral("about.showApplyLog"), QStringLiteral("bug_report"),
                                          QStringLiteral("Show last apply log"));
  // installDir is a local, so the handler keeps a copy of it; the next handler reads stageDir_
  // through the page when clicked. The page as connection context ends these connections when it
  // is destroyed.
  connect(openInstall, &QPushButton::clicked, this, [this, installDir] { openFolder(installDir); });
  connect(openUpdates, &QPushButton::clicked, this, [this] { openFolder(stageDir_); });
  connect(showLog, &QPushButton::clicked, this, [this] { showApplyLog(); });
  return paths;
}

// The cloud's endpoint and bucket, and the connectivity test.
AboutSection* AboutScreen::cloudSection(QWidget* content) {
  auto* cloud = new AboutSection(QStringLiteral("about.cloud"), QStringLiteral("cloud_done"),
                                 QStringLiteral("Cloud Storage"), content);
  cloud->addInfo(QStringLiteral("Endpoint"), cloudEndpointText(S3Config::builtInSettings().endpoint));
  cloud->addInfo(QStringLiteral("Bucket"), QStringLiteral("Corvane Cloud"));
  // Both pointers are taken here because the lambdas run later: self turns null when the page is
  // destroyed, while the bridge is a plain pointer and has to outlive the row that starts tests
  // with it.
  QPointer<AboutScreen> self(this);
  AppStateBridge* bridge = &context().bridge;
  connectivity_ = new ConnectivityStatusRow(
      *bridge,
      [self, bridge](std::function<void(std::exception_ptr)> done) {
        bridge->state().runConnectivityTest(
            [self, done](std::exception_ptr error, const std::optional<ConnectivityResult>& result) {
              // The row's callback is answered before the page is checked, so it gets its result
              // even when the page is gone; only the message below needs the page.
              done(error);
              if (!self) return;
              auto& presenter = self->context().presenter;
              // Success takes all three: no exception, a result, and its success flag. A test that
              // threw, one without a result and one that reported failure all reach the failure
              // text. A good result with a latency of 87 shows "Connectivity OK · 87 ms".
              if (!error && result && result->success) {
                presenter.showMessage(QStringLiteral("Connectivity OK · %1 ms").arg(result->latencyMs),
                                      MessageKind::success, std::chrono::seconds(3));
              } else {
                presenter.showMessage(QStringLiteral("Connectivity FAILED · ") + connectivityFailureText(error, result),
                                      MessageKind::error, std::chrono::seconds(3));
              }
            });
      },
      cloud);
  connectivity_->setObjectName(QStringLiteral("about.connectivity"));
  // Starts the row from the state's last result, so a test made before the page was opened is
  // shown at once; sync() repeats this later.
  connectivity_->setResult(state().lastConnectivityResult());
  cloud->addRow(connectivity_);
  return cloud;
}

AboutSection* AboutScreen::resourcesSection(QWidget* content) {
  auto* resources = new AboutSection(QStringLiteral("about.resources"), QStringLiteral("menu_book"),
                                     QStringLiteral("Resources"), content);
  for (const AboutLink& link : aboutResourceLinks()) {
    QPushButton* row = resources->addLink(link);
    // The target is copied into the handler, since link refers to a list element that the button
    // does not keep alive.
    connect(row, &QPushButton::clicked, this, [this, target = link.target] { openLink(target); });
  }
  return resources;
}

AboutSection* AboutScreen::legalSection(QWidget* content) {
  auto* legal = new AboutSection(QStringLiteral("about.legal"), QStringLiteral("gavel"), QStringLiteral("Legal"),
                                 content);
  // The year is read once, while the page is built; a page kept open over New Year goes on showing
  // the old one.
  legal->addNote(legalNotice(QDate::currentDate().year()));
  for (const AboutLink& link : aboutLegalLinks()) {
    QPushButton* row = legal->addLink(link);
    connect(row, &QPushButton::clicked, this, [this, target = link.target] { openLink(target); });
  }
  return legal;
}

AboutSection* AboutScreen::updatesSection(QWidget* content) {
  const QString version = QString::fromLatin1(kRunningVersion);
  auto* updates = new AboutSection(QStringLiteral("about.updates"), QStringLiteral("system_update"),
                                   QStringLiteral("Agent Updates"), content);
  updates->addInfo(QStringLiteral("Current Version"), version);
  updates->addInfo(QStringLiteral("Update Check"), QStringLiteral("Every 6 hours"));
  QPushButton* check = updates->addAction(QStringLiteral("about.checkForUpdates"), QStringLiteral("refresh"),
                                          QStringLiteral("Check for Updates"));
  connect(check, &QPushButton::clicked, this, [this] { checkForUpdates(); });
  return updates;
}

void AboutScreen::sync() {
  // connectivity_ is null until cloudSection has run, so a sync before that does nothing.
  if (connectivity_) connectivity_->setResult(state().lastConnectivityResult());
}

void AboutScreen::openFolder(const QString& folder) {
  // The folder is made first so that the file manager has something to show;
  // a folder that cannot be made is still handed over.
  std::error_code ec;
  // This overload reports a file system failure through ec instead of throwing, which matters
  // because the call stands outside the try. Missing parents are made too, and a folder that
  // already exists is no error.
  std::filesystem::create_directories(folder.toStdString(), ec);
  try {
#ifdef _WIN32
    context().urls.open(folder.toStdString());
#else
    context().urls.open(QUrl::fromLocalFile(folder).toString().toStdString());
#endif
  } catch (const std::exception& e) {
    context().presenter.showMessage(QStringLiteral("Could not open folder: ") + QString::fromUtf8(e.what()),
                                    MessageKind::error);
  }
}

// Only an error raised by open() itself is shown. With XdgUrlOpener that is a missing xdg-open; a
// failure of the started xdg-open is logged on its own thread and never comes back here.
void AboutScreen::openLink(const QString& target) {
  try {
    context().urls.open(target.toStdString());
  } catch (const std::exception& e) {
    // Both values go in with one arg() call, which fills the places in a single pass. With chained
    // calls, a target holding percent codes such as %20 could be taken for a place to fill.
    context().presenter.showMessage(QStringLiteral("Failed to open %1: %2").arg(target, QString::fromUtf8(e.what())),
                                    MessageKind::error);
  }
}

void AboutScreen::showApplyLog() {
  const QString path = applyLogPath_;
  // The reading lambda takes a copy of the path and does not touch the page, because it runs off
  // the GUI thread. A missing or unreadable log also comes back as text, so the dialog opens in
  // those cases too.
  context().bridge.callFor<QString>([path] { return applyLogText(path); }, this,
                                    [this](QString text) { context().presenter.ask(new ApplyLogDialog(text), {}); });
}

void AboutScreen::checkForUpdates() {
  UpdateService* service = state().updateService();
  context().presenter.showMessage(QStringLiteral("Checking for updates…"), MessageKind::neutral,
                                  std::chrono::seconds(2));
  QPointer<AboutScreen> self(this);
  // One answer serves both ways below. An update stays on screen for 6 seconds, as its text is
  // longer and asks for a step; no update stays for 4.
  auto answer = [self](const std::optional<UpdateInfo>& info) {
    if (!self) return;
    self->context().presenter.showMessage(checkForUpdatesAnswer(info), MessageKind::neutral,
                                          info ? std::chrono::seconds(6) : std::chrono::seconds(4));
  };
  // Without a service the answer is given at once with no value, the same as when a check finds
  // nothing.
  if (!service) {
    answer(std::nullopt);
    return;
  }
  service->checkNow(answer);
}

}  // namespace corvane::ui
