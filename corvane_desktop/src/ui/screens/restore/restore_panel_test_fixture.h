/*
 * Gives window tests a destination panel whose restore calls end in a script instead of real file
 * work. A test sets reportFiles_, hold_ or finish_, calls open() and drives the panel by object
 * name with press(), choose() and type(). The scripted body records the call, sends its progress
 * records, raises held_ and may wait there before it returns a result. The script shares the
 * fixture's members across threads, so calls_ is guarded by mu_ and the flags are atomic. TearDown
 * lets a held call go before the fixture's members disappear.
 */
#pragma once
// Window tests of the Restore page's destination panel over the real state
// (the test bed: worker threads, notifications recorded in a file), with a
// key service of the test's own and a scripted runner that records what it
// was asked and reports, holds or fails on cue. The panel is made for a
// request as the Select Files step hands it over.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>

#include <atomic>
#include <mutex>

#include "common/errors.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/keys_test_fixture.h"
#include "services/protect/machine_protector.h"
#include "ui/screens/backup/qstring_print_test_fixture.h"
#include "ui/screens/restore/restore_destination_form.h"
#include "ui/screens/restore/restore_destination_panel.h"
#include "ui/testkit/screens_test_bed.h"
#include "ui/testkit/screenshot.h"
#include "ui/widgets/encryption_seams.h"


namespace corvane::ui::testing {

// A runner call as the scripted runner heard it.
struct RunnerCall {
  std::string kind;  // "folder" or "zip"
  std::string where;
  std::vector<std::string> paths;
};

// reportFiles_ and finish_ are plain members that the scripted body reads, so set them before the
// restore starts. hold_ and release_ may change while it runs.
class RestorePanelTest : public ScreensTest {
 protected:
  // The key service has to exist before services_ points at it, and the pages get services_ before
  // open() builds a panel from them.
  void SetUp() override {
    ScreensTest::SetUp();
    EncryptionKeyService::Options options;
    options.setupParams = [](Bytes salt) { return testing_support::fastKdfParams(std::move(salt)); };
    keys_ = std::make_unique<EncryptionKeyService>(db_, audit_, protector_, options);
    services_.keys = keys_.get();
    startApp();
    app().pages().encryption = &services_;
  }
  // The order matters. release_ ends a held call, the panel goes, and the pump then waits for
  // running restores, whose body still uses this fixture through `this`. keys_ is dropped last
  // because services_ keeps a bare pointer to it.
  void TearDown() override {
    release_ = true;
    // panel_ is a QPointer, so this deletes null, which does nothing, when no panel was opened or
    // it is already gone.
    delete panel_.data();
    pumpUntil([this] { return !appState().hasActiveRestores(); });
    ScreensTest::TearDown();
    keys_.reset();
  }

  // The default size of 100 matches the progress script, which adds 100 bytes for each file: after
  // two such files it reports 200.
  static FileTreeNode file(const std::string& path, std::int64_t size = 100) {
    return FileTreeNode(path.substr(path.find_last_of("/\\") + 1), false, path, size, std::nullopt, "00");
  }
  // A file restore point on a local destination with fixed ids; a test varies only the roots and
  // the manifest.
  static ManifestInfo restorePoint(std::vector<std::string> roots, Json manifest = Json::object()) {
    BackupSetFields f;
    f.id = "set-1";
    f.name = "Documents";
    // Copied here, as `roots` is moved into the ManifestInfo below.
    f.includePaths = roots;
    ManifestInfo m{.key = "users/u/sets/set-1/manifests/1.json",
                   .type = "file",
                   .backupSetId = "set-1",
                   .backupSetName = "Documents",
                   .destinationId = "local",
                   .destination = "Local PC",
                   .backupSet = BackupSet(f),
                   .startedAt = {},
                   .completedAt = {},
                   .files = {},
                   .includePaths = std::move(roots),
                   .storagePrefix = std::nullopt,
                   .manifest = std::move(manifest)};
    return m;
  }

  // The panel for these files, shown at the page's size, on the scripted runner.
  RestoreDestinationPanel* open(FileRestoreRequest request, bool realRunner = false) {
    panel_ = new RestoreDestinationPanel(app().pages(), std::move(request));
    // Set before the panel is shown, so that no restore can start on the real runner unless the
    // test asked for it.
    if (!realRunner) panel_->setCalls(scripted());
    QObject::connect(panel_, &RestoreDestinationPanel::stepChanged, [this](int s) { steps_.push_back(s); });
    panel_->resize(880, 640);
    panel_->show();
    pump();
    return panel_;
  }

  // Reports `reportFiles` progress records, then holds until released or
  // cancelled, then ends with `finish` (default: every file restored).
  FileRestoreSeams scripted() {
    FileRestoreSeams calls;
    // Shared by the folder and zip calls, which differ only in `kind` and in what `where` names.
    auto body = [this](const std::string& kind, const std::string& where, const std::vector<FileTreeNode>& files,
                       const RestoreProgressCallback& onProgress, const CancellationToken& token) {
      {
        // The lock covers just the recording. Held any longer, it would block runnerCalls() while
        // the script waits.
        std::lock_guard<std::mutex> lock(mu_);
        RunnerCall call{kind, where, {}};
        for (const auto& f : files) call.paths.push_back(f.relativePath);
        calls_.push_back(call);
      }
      std::int64_t total = 0;
      for (const auto& f : files) total += f.size;
      // reportFiles_ may exceed the number of files: with two files and a value of 3, the last
      // record says 3 of 2 and names "x".
      for (int i = 1; i <= reportFiles_; ++i) {
        RestoreProgress p;
        p.filesDone = i;
        p.totalFiles = static_cast<std::int64_t>(files.size());
        p.bytesDone = i * 100;
        p.totalBytes = total;
        // Fixed figures, so the texts made from them do not depend on how fast the test runs.
        p.elapsedMs = 61000;
        p.speed = 2048;
        p.etaMs = 5000;
        p.currentFile = i <= static_cast<int>(files.size()) ? files[i - 1].relativePath : "x";
        if (onProgress) onProgress(p);
      }
      // Raised once the progress records are out, with or without a hold. A test that waits for it
      // knows the call has got this far.
      held_ = true;
      // The limit lets the call finish by itself after 30 seconds if a test never releases it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (hold_ && !release_ && std::chrono::steady_clock::now() < deadline) {
        // Cancelling is noticed only inside this wait, where it leaves the body as an exception;
        // with hold_ false the call runs to its end.
        token.throwIfCancelled();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // Replaces the default result. It may also throw, which is how a test makes the restore
      // fail.
      if (finish_) return finish_(where);
      FileRestoreResult r;
      r.filesRestored = static_cast<std::int64_t>(files.size());
      r.bytesRestored = total;
      r.targetPath = where;
      return r;
    };
    // `body` is a local, so each lambda keeps its own copy; a reference would dangle once
    // scripted() returns.
    calls.restore = [body](const std::string& folder, const std::vector<FileTreeNode>& files,
                           const RestoreProgressCallback& p, const CancellationToken& t) {
      return body("folder", folder, files, p, t);
    };
    calls.restoreToZip = [body](const std::string& zip, const std::vector<FileTreeNode>& files,
                                const RestoreProgressCallback& p, const CancellationToken& t) {
      return body("zip", zip, files, p, t);
    };
    return calls;
  }

  std::vector<RunnerCall> runnerCalls() {
    // Returns a copy made under the lock, so the caller can read it while another call is being
    // recorded.
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  template <class W = QWidget>
  W* in(const QString& name) const {
    // Null when the panel is gone or has no child of that name and type, so callers have to check.
    return panel_ ? panel_->findChild<W*>(name) : nullptr;
  }
  QString text(const QString& name) const {
    auto* label = in<QLabel>(name);
    // The marker makes a failed comparison name the absent label, where a null pointer would end
    // the run.
    return label ? label->text() : QStringLiteral("<missing %1>").arg(name);
  }
  bool shown(const QString& name) const {
    QWidget* w = in(name);
    // Asks whether the widget would be visible with the panel shown, so one inside a hidden step
    // counts as hidden.
    return w && w->isVisibleTo(panel_);
  }
  void press(const QString& name) {
    auto* button = in<QAbstractButton>(name);
    ASSERT_NE(button, nullptr) << name.toStdString();
    // A click on a disabled button would do nothing, so this fails here and names the button. A
    // failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(button->isEnabled()) << name.toStdString();
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(4, 4));
    pump();
  }
  void choose(RestoreDestinationMode mode) {
    // Indexed by the enum's value, so the names must stay in the order of RestoreDestinationMode.
    const char* names[] = {"restore.mode.original", "restore.mode.custom", "restore.mode.zip"};
    press(QString::fromLatin1(names[static_cast<int>(mode)]));
  }
  void type(const QString& field, const QString& text) {
    auto* f = in<QLineEdit>(field);
    ASSERT_NE(f, nullptr);
    // Replaces the whole text in one go. QLineEdit then emits textChanged but not textEdited, so
    // only handlers of the first react.
    f->setText(text);
    pump();
  }
  QString lastMessage() const { return presenter_.messages.empty() ? QString() : presenter_.messages.back().text; }
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& n : notificationsShown()) out.push_back(n.title + " | " + n.body);
    return out;
  }
  // Pumps, and moves the loop's clock past the progress pacing (whose
  // trailing delivery waits on a loop timer), until `condition` holds.
  bool settle(const std::function<bool()>& condition) {
    return pumpUntil([&] {
      advance(std::chrono::milliseconds(100));
      return condition();
    });
  }
  bool waitForNotices(std::size_t n) {
    return pumpUntil([&] { return notices().size() >= n; });
  }
  QString shot(QWidget* w, const QString& name, QSize size = QSize(880, 640)) {
    return shoot(w, QStringLiteral("restore_destination/") + name, size);
  }

  QPointer<RestoreDestinationPanel> panel_;
  std::vector<int> steps_;
  int reportFiles_ = 0;
  // With hold_ set, the scripted call waits after its progress records until release_ is set, a
  // cancel arrives or its time limit passes.
  std::atomic<bool> hold_{false};
  std::atomic<bool> release_{false};
  std::atomic<bool> held_{false};
  std::function<FileRestoreResult(const std::string& where)> finish_;
  std::mutex mu_;
  std::vector<RunnerCall> calls_;
  LocalMachineProtector protector_;
  EncryptionAuditService audit_{db_, [] { return std::string("native=portable"); }};
  // Built from audit_ and protector_, and declared after them so that it is destroyed before them.
  std::unique_ptr<EncryptionKeyService> keys_;
  EncryptionSeams services_;
};

}  // namespace corvane::ui::testing
