/*
 * Shows the encryption audit log as a scrolling list of cards and lets the user export or wipe it.
 * State lives in a few fields (the loaded entries, the total, the open ids, and the loading and
 * busy flags), and draw() brings the widgets in line with them after a change. Reads, the file
 * write and the wipe run on a worker through the bridge, and their results come back to callbacks
 * that first check whether the page has closed. Card i shows entry i, an order that draw(),
 * buildMoreCards() and toggle() all rely on.
 */
#include "ui/screens/encryption/encryption_audit_log_screen.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <memory>

#include "platform/atomic_file.h"
#include "ui/bridge/error_text.h"
#include "ui/screens/encryption/audit_event_card.h"
#include "ui/screens/encryption/audit_log_rules.h"
#include "ui/screens/encryption/confirm_dialogs.h"
#include "ui/screens/encryption/encryption_rules.h"
#include "ui/screens/encryption/encryption_widgets.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/decision_dialog.h"
#include "ui/widgets/progress_ring.h"

namespace corvane::ui {

namespace {
// Answer code of the "Replace" button; any other answer leaves the existing file alone.
constexpr int kReplaceFile = 1;
}  // namespace

// Builds every widget once; later changes only show, hide, fill or enable them. An empty now falls
// back to the system clock, so now_ can be called without a check.
EncryptionAuditLogScreen::EncryptionAuditLogScreen(PageContext& context, std::function<SystemTime()> now,
                                                   QWidget* parent)
    : Page(context, QStringLiteral("screen.encryptionAuditLog"), parent),
      services_(encryptionSeamsOf(context)),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {
  setWindowTitle(QStringLiteral("Encryption Audit Log"));
  setAccessibleName(QStringLiteral("Encryption Audit Log"));
  // Made without a parent and handed over through the kAppBarActions property below, so it is not
  // found among the page's own children once the app bar has it.
  refresh_ = new QToolButton;
  refresh_->setObjectName(QStringLiteral("audit.refresh"));
  refresh_->setToolTip(QStringLiteral("Refresh"));
  refresh_->setAccessibleName(QStringLiteral("Refresh"));
  refresh_->setIcon(QIcon(iconPixmap(QStringLiteral("refresh"), 22, AppTheme::ink())));
  refresh_->setAutoRaise(true);
  connect(refresh_, &QToolButton::clicked, this, &EncryptionAuditLogScreen::refresh);
  setProperty(kAppBarActions, QVariant::fromValue<QWidget*>(refresh_));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The ring and body_ both take the full stretch of the outer layout; draw() shows exactly one of
  // them at a time.
  ring_ = new ProgressRing(context.bridge, 36);
  ring_->setObjectName(QStringLiteral("audit.loading"));
  ring_->setAccessibleName(QStringLiteral("Loading"));
  outer->addWidget(ring_, 1, Qt::AlignCenter);

  body_ = new QWidget;
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(spacing::xl, spacing::l, spacing::xl, spacing::l);
  column->setSpacing(spacing::m);
  auto* banner = new StatusBanner(QStringLiteral("audit.summary"));
  banner->setState(AppTheme::brand(), QStringLiteral("shield"), QString(), QString());
  // The banner names its labels after the name it was given, so "audit.summary" yields
  // "audit.summary.text" and "audit.summary.title". Renaming the banner means changing both
  // lookups, whose results are used without a null check.
  summary_ = banner->findChild<QLabel*>(QStringLiteral("audit.summary.text"));
  banner->findChild<QLabel*>(QStringLiteral("audit.summary.title"))->hide();
  column->addWidget(banner);

  empty_ = new QLabel(QStringLiteral("No encryption events recorded yet. Set a passphrase, unlock, or rotate the key — "
                                     "every action will appear here."));
  empty_->setObjectName(QStringLiteral("audit.empty"));
  empty_->setWordWrap(true);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setProperty("muted", true);
  empty_->setFont(AppTheme::font(14));
  // The empty text and the list share this space with equal stretch, and draw() shows one or the
  // other.
  column->addWidget(empty_, 1);

  scroll_ = new QScrollArea;
  scroll_->setObjectName(QStringLiteral("audit.list"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  auto* listHost = new QWidget;
  listHost->setProperty("page", true);
  listHost->setAttribute(Qt::WA_StyledBackground);
  listHost->setStyleSheet(auditListStyleSheet());
  list_ = new QVBoxLayout(listHost);
  list_->setContentsMargins(0, 0, spacing::s, 0);
  list_->setSpacing(spacing::s);
  // Keeps the cards packed at the top. It must stay the last item, since buildMoreCards() inserts
  // just before it.
  list_->addStretch(1);
  scroll_->setWidget(listHost);
  // With a maximum of 3000 and a viewport 600 high, the next batch is built from value 2400 on,
  // one screen before the end. The first batch does not come from here but from draw().
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    // Near the end of what is built: build the next batch.
    if (value >= scroll_->verticalScrollBar()->maximum() - scroll_->viewport()->height()) buildMoreCards();
  });
  column->addWidget(scroll_, 1);

  auto* actions = new QHBoxLayout;
  actions->setSpacing(spacing::s);
  actions->addStretch(1);
  export_ = makeButton(QStringLiteral("audit.export"), QStringLiteral("Export as CSV"));
  export_->setIcon(QIcon(iconPixmap(QStringLiteral("download"), 18, AppTheme::brand())));
  clear_ = makeButton(QStringLiteral("audit.clear"), QStringLiteral("Clear Log (Dangerous)"), QStringLiteral("danger"));
  clear_->setIcon(QIcon(iconPixmap(QStringLiteral("delete"), 18, AppTheme::error())));
  actions->addWidget(export_);
  actions->addWidget(clear_);
  column->addLayout(actions);
  connect(export_, &QPushButton::clicked, this, &EncryptionAuditLogScreen::exportCsv);
  connect(clear_, &QPushButton::clicked, this, &EncryptionAuditLogScreen::clearLog);
  outer->addWidget(body_, 1);
  // Refresh sits in the app bar, above the page once it is pushed, and so
  // comes before the list by itself.
  setTabOrder(scroll_, export_);
  setTabOrder(export_, clear_);
  draw();
  // Only starts the first load; the constructor returns with the ring showing, and the entries
  // arrive in a later callback.
  refresh();
}

// Reloads the entries and the total. The old entries and cards are kept, hidden, until the answer
// is in, so they can be refilled instead of rebuilt.
void EncryptionAuditLogScreen::refresh() {
  if (closed_) return;
  loading_ = true;
  draw();
  struct Read {
    std::vector<EncryptionAuditEntry> entries;
    std::int64_t total = 0;
  };
  // The worker fills this shared block and the callback empties it, so the page's own fields are
  // touched on the GUI thread alone.
  auto read = std::make_shared<Read>();
  // Copied so that the worker's function needs nothing from the page, which may be gone before it
  // finishes.
  const EncryptionSeams services = services_;
  context().bridge.call(
      [services, read] {
        EncryptionAuditService& audit = services.auditService();
        // The list is limited to the newest events while the count covers the whole log: with 250
        // events this gives 200 entries and a total of 250.
        read->entries = audit.recent();
        read->total = audit.count();
      },
      this,
      [this, read](std::exception_ptr error) {
        if (closed_) return;
        // After an error the entries of the previous load stay and are shown again.
        if (error) AppStateBridge::logError(error);  // the service answers empty instead of failing
        else {
          entries_ = std::move(read->entries);
          total_ = read->total;
        }
        // Cleared on success and on error alike; otherwise draw() would keep returning early and
        // the ring would never go.
        loading_ = false;
        draw();
      });
}

// Can be called at any time and as often as needed, as it derives everything from the fields. Code
// that changes loading_, busy_ or entries_ has to call it afterwards.
void EncryptionAuditLogScreen::draw() {
  refresh_->setEnabled(!loading_ && !busy_);
  ring_->setVisible(loading_);
  body_->setVisible(!loading_);
  if (loading_) return;
  summary_->setText(auditSummary(entries_.size(), total_));
  empty_->setVisible(entries_.empty());
  scroll_->setVisible(!entries_.empty());
  // Cards already built are refilled in place; cards past the list go.
  while (cards_.size() > entries_.size()) {
    // Deleting a widget also takes it out of its layout. Going from five entries to one, as after
    // a wipe, removes four cards and refills the first.
    delete cards_.back();
    cards_.pop_back();
  }
  // Safe to index because the loop above left no more cards than entries. The open state is looked
  // up by id, so when a newer event pushes an entry from card 0 to card 1, its openness moves with
  // it.
  for (std::size_t i = 0; i < cards_.size(); ++i) cards_[i]->setEntry(entries_[i], open_.count(entries_[i].id) > 0);
  // Builds the first batch only; with cards already there, further ones wait for scrolling.
  if (cards_.empty()) buildMoreCards();
  const bool usable = !busy_ && !entries_.empty();
  export_->setEnabled(usable);
  clear_->setEnabled(usable);
}

void EncryptionAuditLogScreen::buildMoreCards() {
  // With 61 entries the card count goes 20, 40, 60, 61; once every entry has its card the range is
  // empty and nothing happens.
  const std::size_t end = std::min(entries_.size(), cards_.size() + kCardBatch);
  for (std::size_t i = cards_.size(); i < end; ++i) {
    auto* card = new AuditEventCard(list_->parentWidget());
    card->setEntry(entries_[i], open_.count(entries_[i].id) > 0);
    connect(card, &AuditEventCard::toggled, this, &EncryptionAuditLogScreen::toggle);
    // The last item is the stretch, so count() - 1 places the card after the other cards and
    // before it.
    list_->insertWidget(list_->count() - 1, card);
    cards_.push_back(card);
  }
}

void EncryptionAuditLogScreen::toggle(std::int64_t id) {
  // erase() returns 0 when the id was not in the set, which means the card was closed and is now
  // opened. Nothing else changes open_, which is why open cards survive a reload.
  if (!open_.erase(id)) open_.insert(id);
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    if (entries_[i].id == id) cards_[i]->setEntry(entries_[i], open_.count(id) > 0);
  }
}

void EncryptionAuditLogScreen::exportCsv() {
  // The picker and the question may outlive the page; the guard turns null when the page is
  // destroyed.
  QPointer guard(this);
  const QString name = auditExportName(now_());
  // The picker is window-modal, so nothing else starts while it is open;
  // the page turns busy once the file is settled.
  context().presenter.pickSaveFile(
      QStringLiteral("Export encryption audit log"), name, QStringLiteral("CSV (*.csv)"),
      [this, guard](const QString& path) {
        // The guard is tested first, since reading closed_ goes through the page itself. An empty
        // path means no file was picked.
        if (!guard || closed_ || path.isEmpty()) return;
        if (!QFileInfo::exists(path)) {
          writeCsv(path);
          return;
        }
        // The picker does not ask before it names an existing file, so the
        // page does: a log written over a file by mistake cannot be undone.
        auto* ask = new DecisionDialog(QStringLiteral("audit.replace"), QStringLiteral("Replace the file?"));
        ask->setTitleIcon(QStringLiteral("warning"), AppTheme::warning());
        ask->addText(QStringLiteral("%1 already exists. Replacing it overwrites its contents.")
                         .arg(QDir::toNativeSeparators(path)));
        ask->addButton(QStringLiteral("Cancel"), DecisionDialog::noChoice);
        ask->addButton(QStringLiteral("Replace"), kReplaceFile, QStringLiteral("filled"));
        // Any answer but "Replace" ends the export without a write or a message.
        context().presenter.ask(ask, [this, guard, path](int answer) {
          if (!guard || closed_ || answer != kReplaceFile) return;
          writeCsv(path);
        });
      });
}

// Writes the events loaded at this moment, not the whole log, and reports the result. The path
// must already be settled, as an existing file is overwritten without a further question.
void EncryptionAuditLogScreen::writeCsv(const QString& path) {
  // A second export or a wipe may have started while the question was open.
  if (busy_) return;
  // draw() then disables refresh, export and clear until the callback below resets the flag.
  busy_ = true;
  draw();
  // The text and the count are taken together before the worker starts, so the number in the
  // message matches the rows in the file.
  const std::string csv = auditCsv(entries_);
  const std::size_t count = entries_.size();
  context().bridge.call(
      [path, csv] { writeFileAtomic(path.toStdString(), toBytes(csv)); }, this,
      [this, path, count](std::exception_ptr error) {
        if (closed_) return;
        if (error) {
          context().presenter.showMessage(QStringLiteral("Export failed: ") + errorText(error), MessageKind::error);
        } else {
          context().presenter.showMessage(QStringLiteral("Exported %1 events to %2").arg(count).arg(path),
                                          MessageKind::success);
        }
        // Reset after a failure too, so that the user can try again.
        busy_ = false;
        draw();
      });
}

// Asks three questions, each opened from the answer to the one before. Each callback checks the
// page and the code again, so backing out or closing the page at any step ends the chain with
// nothing deleted.
void EncryptionAuditLogScreen::clearLog() {
  QPointer guard(this);
  auto* first = dangerDialog(QStringLiteral("audit.clearStep1"), QStringLiteral("Clear encryption audit log?"),
                             QStringLiteral("This permanently deletes every entry from the encryption audit log. The "
                                            "cleared timestamp will become the new baseline — you cannot recover the "
                                            "prior history."),
                             QStringLiteral("Cancel"), QStringLiteral("I understand, continue"));
  context().presenter.ask(first, [this, guard](int code) {
    if (!guard || closed_ || code != confirmedCode) return;
    auto* typed = new TypedConfirmDialog({QStringLiteral("audit.typeClear"), QStringLiteral("Type CLEAR to confirm"),
                                          QStringLiteral("Type the word CLEAR (in all caps) to continue."),
                                          QStringLiteral("CLEAR"), QStringLiteral("Continue"), true});
    context().presenter.ask(typed, [this, guard](int code) {
      if (!guard || closed_ || code != confirmedCode) return;
      auto* last = dangerDialog(QStringLiteral("audit.clearFinal"), QStringLiteral("Final confirmation"),
                                QStringLiteral("Last chance. Wipe the encryption audit log?"), QStringLiteral("Go back"),
                                QStringLiteral("Wipe Log"), false);
      context().presenter.ask(last, [this, guard](int code) {
        if (!guard || closed_ || code != confirmedCode) return;
        // Set only after the last confirmation; until then the page itself is not busy.
        busy_ = true;
        draw();
        const EncryptionSeams services = services_;
        context().bridge.call([services] { services.auditService().clear(); }, this,
                              [this](std::exception_ptr error) {
                                if (closed_) return;
                                // Has to be cleared before draw() or refresh() runs, as both end
                                // in enabling the buttons by this flag.
                                busy_ = false;
                                if (error) {
                                  context().presenter.showMessage(
                                      QStringLiteral("Failed to clear: ") + errorText(error), MessageKind::error);
                                  // The log is taken as unchanged, so the loaded entries stay and
                                  // only the buttons are enabled again.
                                  draw();
                                  return;
                                }
                                context().presenter.showMessage(QStringLiteral("Audit log cleared."),
                                                                MessageKind::success);
                                // Reloads instead of emptying the list here, because the wipe
                                // leaves an event of its own in the log.
                                refresh();
                              });
      });
    });
  });
}

EncryptionAuditLogScreen* openEncryptionAuditLog(PageContext& context, std::function<void()> onClosed,
                                                 std::function<SystemTime()> now) {
  auto* page = new EncryptionAuditLogScreen(context, std::move(now));
  // The close callback may run when the page is already destroyed. markClosed() is then skipped,
  // while onClosed runs in either case.
  QPointer<EncryptionAuditLogScreen> guard(page);
  context.presenter.push(page, QStringLiteral("Encryption Audit Log"), [guard, onClosed = std::move(onClosed)] {
    if (guard) guard->markClosed();
    if (onClosed) onClosed();
  });
  return page;
}

}  // namespace corvane::ui
