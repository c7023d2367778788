// Figures of the encryption pages for the window benchmark, with the
// process's key service over a scratch key folder, set up at the production
// Argon2id costs, and the encryption audit log in the window's database:
//  - the Backup Encryption page from its push to its condition painted
//    (median and worst of 10; target 150 ms);
//  - an unlock from the page at the set-up's costs, while a frame is asked
//    for every 16 ms as an animation would: the longest gap between two
//    painted frames and the loop's worst lateness (a 5-ms timer) (target
//    50 ms);
//  - the audit log with 200 of 250 entries, from its push to painted
//    (median and worst of 10; target 150 ms), and scrolled from top to
//    bottom, 120 px a frame, the whole view repainted each frame (median and
//    worst; target 16 ms).
// Included by window_bench.cpp; not a test: it prints figures.
#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "ui/screens/encryption/backup_encryption_screen.h"
#include "ui/screens/encryption/encryption_audit_log_screen.h"
#include "ui/screens/encryption/passphrase_dialog.h"
#include "ui/widgets/page_context.h"

namespace bench_encryption {

inline constexpr const char* kPassphrase = "bench passphrase of the encryption pages";

inline double msSince(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

inline void spinUntil(const std::function<bool()>& done, int seconds = 60) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < seconds * 1000LL) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

inline double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The times of the paints of `target` and its widgets.
struct FrameTimes : QObject {
  QWidget* target = nullptr;
  QElapsedTimer clock;
  std::vector<qint64> paints;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint && target && o->isWidgetType() &&
        (o == target || target->isAncestorOf(static_cast<QWidget*>(o))))
      paints.push_back(clock.elapsed());
    return false;
  }
};

inline void closeAndSettle(corvane::ui::PageContext& pages, QWidget* page) {
  pages.presenter.closePage(page);
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

inline void benchPage(corvane::ui::PageContext& pages) {
  using namespace corvane::ui;
  std::vector<double> times;
  for (int i = 0; i < 10; ++i) {
    QElapsedTimer t;
    t.start();
    BackupEncryptionScreen* page = openBackupEncryption(pages);
    spinUntil([page] { return !page->loading(); });
    (void)page->grab();
    times.push_back(msSince(t));
    closeAndSettle(pages, page);
  }
  std::printf("Backup Encryption page from push to painted condition: median %.1f ms, worst %.1f ms (target 150)\n",
              medianOf(times), *std::max_element(times.begin(), times.end()));
}

inline void benchUnlock(corvane::ui::PageContext& pages) {
  using namespace corvane::ui;
  corvane::EncryptionKeyService::instance().lock();
  BackupEncryptionScreen* page = openBackupEncryption(pages);
  spinUntil([page] { return !page->loading(); });
  auto* unlock = page->findChild<QAbstractButton*>(QStringLiteral("encryption.unlock"));
  if (!unlock) {
    std::printf("unlock at the set-up's costs: the page shows no unlock row\n");
    closeAndSettle(pages, page);
    return;
  }
  unlock->click();
  PassphraseDialog* dialog = nullptr;
  spinUntil([&dialog] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<PassphraseDialog*>(w); d && d->isVisible()) dialog = d;
    }
    return dialog != nullptr;
  });
  if (!dialog) {
    std::printf("unlock at the set-up's costs: no pass-phrase dialog opened\n");
    closeAndSettle(pages, page);
    return;
  }
  dialog->field()->setText(QString::fromUtf8(kPassphrase));

  FrameTimes frames;
  frames.target = page;
  frames.clock.start();
  qApp->installEventFilter(&frames);
  // A page covered by its children gets no paint of its own from update():
  // the frames are asked of one of its leaf widgets, the status banner's title.
  QWidget* animated = page->findChild<QWidget*>(QStringLiteral("encryption.status.title"));
  if (!animated) animated = page;
  QTimer animation;
  QObject::connect(&animation, &QTimer::timeout, page, [animated] { animated->update(); });
  animation.start(16);
  QElapsedTimer tick;
  QTimer lateness;
  lateness.setTimerType(Qt::PreciseTimer);
  qint64 worstLate = 0;
  QObject::connect(&lateness, &QTimer::timeout, [&] { worstLate = std::max(worstLate, tick.restart() - 5); });

  QElapsedTimer total;
  total.start();
  dialog->findChild<QAbstractButton*>(QStringLiteral("passphrase.submit"))->click();
  tick.start();
  lateness.start(5);
  const qint64 from = frames.clock.elapsed();
  spinUntil([page] { return !page->busy() && !page->loading(); });
  const qint64 to = frames.clock.elapsed();
  lateness.stop();
  animation.stop();
  qApp->removeEventFilter(&frames);

  qint64 worstGap = 0;
  qint64 last = from;
  std::size_t counted = 0;
  for (qint64 at : frames.paints) {
    if (at < from || at > to) continue;
    worstGap = std::max(worstGap, at - last);
    last = at;
    ++counted;
  }
  worstGap = std::max(worstGap, to - last);

  std::printf("unlock at the set-up's Argon2id costs (%s): %lld ms, %zu paint events meanwhile, the longest gap "
              "between two %lld ms (target 50), the loop late by %lld ms at worst\n",
              page->condition() == EncryptionCondition::unlocked ? "unlocked" : "NOT unlocked",
              static_cast<long long>(total.elapsed()), counted, static_cast<long long>(worstGap),
              static_cast<long long>(worstLate));
  closeAndSettle(pages, page);
}

inline void benchAuditLog(corvane::ui::PageContext& pages) {
  using namespace corvane::ui;
  corvane::EncryptionAuditService& audit = corvane::EncryptionAuditService::instance();
  for (int i = 0; i < 250; ++i) {
    audit.record("Unlock attempt " + std::to_string(i) + " from the window", corvane::EncryptionAuditOutcome::success,
                 i % 3 == 0 ? corvane::EncryptionAuditEventType::unlock : corvane::EncryptionAuditEventType::lock,
                 corvane::Json{{"attempt", i}, {"source", "bench"}});
  }
  std::vector<double> times;
  for (int i = 0; i < 10; ++i) {
    QElapsedTimer t;
    t.start();
    EncryptionAuditLogScreen* page = openEncryptionAuditLog(pages);
    spinUntil([page] { return !page->loading(); });
    (void)page->grab();
    times.push_back(msSince(t));
    closeAndSettle(pages, page);
  }
  std::printf("audit log with 200 of %lld entries from push to painted: median %.1f ms, worst %.1f ms (target 150)\n",
              static_cast<long long>(audit.count()), medianOf(times), *std::max_element(times.begin(), times.end()));

  EncryptionAuditLogScreen* page = openEncryptionAuditLog(pages);
  spinUntil([page] { return !page->loading(); });
  (void)page->grab();
  auto* list = page->findChild<QScrollArea*>(QStringLiteral("audit.list"));
  QScrollBar* bar = list->verticalScrollBar();
  // The list's size is settled by posted layout requests.
  spinUntil([bar] { return bar->maximum() > 0; }, 5);
  std::vector<double> frames;
  // To the end of the list, the batches built on the way included.
  for (int guard = 0; guard < 2000; ++guard) {
    const int before = bar->value();
    if (before >= bar->maximum() && page->builtCards() >= static_cast<int>(page->entries().size())) break;
    QElapsedTimer t;
    t.start();
    bar->setValue(before + 120);
    QCoreApplication::sendPostedEvents();
    list->viewport()->repaint();
    frames.push_back(msSince(t));
    if (bar->value() == before) break;  // at the end, nothing more to build
  }
  std::printf("audit log scrolled through %d cards, 120 px a frame, the whole view repainted each frame: %zu "
              "frames, median %.2f ms, worst %.2f ms (target 16)\n",
              page->builtCards(), frames.size(), frames.empty() ? 0.0 : medianOf(frames),
              frames.empty() ? 0.0 : *std::max_element(frames.begin(), frames.end()));
  closeAndSettle(pages, page);
}

inline void run(corvane::ui::PageContext& pages, const std::filesystem::path& scratch) {
  corvane::EncryptionKeyService& keys = corvane::EncryptionKeyService::instance();
  keys.setStorageRoot(scratch / "encryption-keys");
  QElapsedTimer setup;
  setup.start();
  keys.setPassphrase(kPassphrase);
  std::printf("encryption set up at the production Argon2id costs: %lld ms\n", static_cast<long long>(setup.elapsed()));
  benchPage(pages);
  benchUnlock(pages);
  benchAuditLog(pages);
  keys.resetForDebug();
}

}  // namespace bench_encryption
