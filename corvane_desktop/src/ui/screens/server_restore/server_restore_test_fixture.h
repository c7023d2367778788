#pragma once
// The server restore pages on the window's test bed with scripted runners:
// restore points built in the test, runners that answer at once or hold
// their run open on a worker (a Hold) until the test lets them go or the
// run is cancelled, and a process seam that records what it was asked to
// start. Pages are pushed over the main window, as the routing pushes them.
// GUI thread.
#include <QtWidgets/QAbstractButton>
#include <QtCore/QPointer>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>

#include <atomic>
#include <ostream>
#include <chrono>
#include <thread>

#include "common/errors.h"
#include "ui/screens/server_restore/server_restore_seams.h"
#include "ui/testkit/card_fit.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"

// Test failures name texts instead of their bytes.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace corvane::ui::testing {

// Holds a scripted run open on its worker until released or cancelled.
struct Hold {
  std::atomic<bool> released{false};
  std::atomic<bool> waiting{false};
  void wait(const CancellationToken& token) {
    waiting = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!released && std::chrono::steady_clock::now() < deadline) {
      token.throwIfCancelled();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

// Over UiTest, or over a bed with a simulated host (ScreensOnSim<...>).
template <class Base>
class ServerRestoreTestOn : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    ports_.runProcess = [this](const ProcessRequest& request) {
      started_.push_back(request);
      return ProcessResult::exited(0, "");
    };
    ports_.existingPaths = [](const std::vector<std::string>&) { return std::vector<std::string>{}; };
    ports_.holdsImageTree = [](const std::string&) { return false; };
  }

  static ManifestInfo point(const std::string& type, const std::string& setId, const std::string& setName,
                            Json manifest) {
    const IsoTime at = IsoTime::parse("2026-11-05T14:07:00Z").value();
    ManifestInfo p{.key = "users/u/sets/" + setId + "/manifests/1793887620000.json",  // its completion time
                   .type = type,
                   .backupSetId = setId,
                   .backupSetName = setName,
                   .destinationId = "local_pc",
                   .destination = "Local Backup",
                   .backupSet = BackupSet(BackupSetFields{.id = setId, .name = setName, .backupType = type}),
                   .startedAt = at,
                   .completedAt = at,
                   .files = {},
                   .includePaths = {},
                   .storagePrefix = std::nullopt,
                   .manifest = std::move(manifest),
                   .destinationIndex = 0};
    return p;
  }

  template <class P>
  P* open(P* page) {
    this->presenter_.push(page, page->windowTitle(), {});
    this->pump();
    scope_ = page;
    return page;
  }
  // Widgets of the page opened last (a closed page may linger until its
  // deletion runs).
  template <class W = QWidget>
  W* find(const QString& objectName) const {
    return scope_ ? scope_->findChild<W*>(objectName) : nullptr;
  }
  // pumpUntil, moving virtual time on so that progress the run paces
  // (at most one record per 100 ms) reaches the page.
  bool pumpPaced(const std::function<bool()>& condition) {
    return this->pumpUntil([&] {
      this->advance(std::chrono::milliseconds(100));
      return condition();
    });
  }
  void click(const QString& objectName) {
    auto* button = find<QAbstractButton>(objectName);
    ASSERT_NE(button, nullptr) << objectName.toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
    this->pump();
  }

  QString text(const QString& name) const {
    auto* label = find<QLabel>(name);
    return label ? label->text() : QStringLiteral("<missing ") + name + QStringLiteral(">");
  }
  bool shown(const QString& name) const {
    auto* w = find<QWidget>(name);
    return w && w->isVisible();
  }
  bool enabled(const QString& name) const {
    auto* w = find<QWidget>(name);
    return w && w->isEnabled();
  }
  // The page's picture under `name` (shoot()), every card of it as tall as
  // what it holds (unfittedCards).
  void shootFitted(QWidget* page, const QString& name) {
    shoot(page, name);
    const QStringList faults = unfittedCards(page);
    EXPECT_TRUE(faults.isEmpty()) << name.toStdString() << ": " << faults.join(QStringLiteral("; ")).toStdString();
  }
  std::vector<QString> messageTexts() const {
    std::vector<QString> out;
    for (const auto& m : this->presenter_.messages) out.push_back(m.text);
    return out;
  }

  ServerRestoreSeams ports_;
  std::vector<ProcessRequest> started_;
  QPointer<QWidget> scope_;
};

using ServerRestoreTest = ServerRestoreTestOn<UiTest>;

}  // namespace corvane::ui::testing
