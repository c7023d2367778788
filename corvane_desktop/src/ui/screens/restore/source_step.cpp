/*
 * Builds the Restore page's first step and switches it between loading, cards, nothing found and
 * locked backups alone. The constructor creates the fixed widgets once; later calls show, hide and
 * refill them, while the cards are deleted and rebuilt by each showPoints(). A listing runs from
 * showLoading() to showPoints(), and showCounts() may then update a card. Cards are tied to points
 * by their index in that listing, so an index holds until the next showPoints(). Choices leave as
 * openRequested and refreshRequested; the key import alone runs from here and ends by asking for a
 * refresh.
 */
#include "ui/screens/restore/source_step.h"

#include <QtCore/QPointer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/helpers/cross_machine_import_helper.h"
#include "ui/screens/restore/restore_point_card.h"
#include "ui/screens/restore/restore_point_rules.h"
#include "ui/screens/restore/restore_texts.h"
#include "ui/screens/restore/running_restores.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/tinted_box.h"
#include "ui/widgets/page_context.h"

namespace corvane::ui {

namespace {

QLabel* centred(const QString& text, const QString& name, int px, QFont::Weight weight, bool muted) {
  auto* label = named(textLabel(text, px, weight), name);
  label->setProperty("muted", muted);
  label->setAlignment(Qt::AlignHCenter);
  label->setWordWrap(true);
  return label;
}

// The box takes over the icon and both labels through its layout and has no parent itself until
// the caller adds it to one.
QWidget* emptyState(const QString& name, QLabel* icon, QLabel* title, QLabel* hint) {
  auto* box = new QWidget;
  box->setObjectName(name);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(spacing::xl, spacing::xl * 2, spacing::xl, spacing::xl * 2);
  layout->setSpacing(spacing::s);
  layout->addWidget(icon, 0, Qt::AlignHCenter);
  layout->addWidget(title);
  layout->addWidget(hint);
  // Composed once from the texts of this moment. A title filled in later, like that of the locked
  // state, needs the accessible name set again, which showPoints() does.
  box->setAccessibleName(title->text() + QStringLiteral(". ") + hint->text());
  return box;
}

}  // namespace

SourceStep::SourceStep(PageContext& context, QWidget* parent) : QFrame(parent), context_(context) {
  setObjectName(QStringLiteral("restore.source"));
  setProperty("card", true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(spacing::xl, spacing::l, spacing::xl, spacing::xl);
  layout->setSpacing(spacing::m);

  auto* heading = new QHBoxLayout;
  auto* title =
      named(textLabel(QStringLiteral("Select Backup Source"), 18, QFont::Bold), QStringLiteral("restore.source.title"));
  heading->addWidget(title, 1);
  refresh_ = new QToolButton;
  refresh_->setObjectName(QStringLiteral("restore.refresh"));
  refresh_->setIcon(QIcon(iconPixmap(QStringLiteral("refresh"), 20, AppTheme::brand())));
  refresh_->setToolTip(QStringLiteral("Refresh"));
  refresh_->setAccessibleName(QStringLiteral("Refresh"));
  refresh_->setAutoRaise(true);
  // A tool button takes focus by Tab alone by default; this adds the click. It is also where
  // showPoints() starts the tab order of the cards.
  refresh_->setFocusPolicy(Qt::StrongFocus);
  connect(refresh_, &QToolButton::clicked, this, &SourceStep::refreshRequested);
  heading->addWidget(refresh_);
  layout->addLayout(heading);
  auto* lead = new QLabel(QStringLiteral("Choose which backup to restore from:"));
  lead->setTextFormat(Qt::PlainText);
  lead->setProperty("muted", true);
  layout->addWidget(lead);

  running_ = new RunningRestores(context);
  layout->addWidget(running_);

  loading_ = new QWidget;
  loading_->setObjectName(QStringLiteral("restore.loading"));
  loading_->setAccessibleName(QStringLiteral("Loading backups"));
  auto* loadingLayout = new QVBoxLayout(loading_);
  loadingLayout->setContentsMargins(0, spacing::xl * 2, 0, spacing::xl * 2);
  loadingLayout->addWidget(new Spinner(context.bridge, AppTheme::brand(), 32), 0, Qt::AlignHCenter);
  layout->addWidget(loading_);

  lockNotice_ = new TintedBox(AppTheme::warning(), QStringLiteral("lock"));
  lockNotice_->setObjectName(QStringLiteral("restore.lockNotice"));
  lockText_ = lockNotice_->addText({});
  lockText_->setObjectName(QStringLiteral("restore.lockNotice.text"));
  layout->addWidget(lockNotice_);
  gapsNotice_ = new TintedBox(AppTheme::warning(), QStringLiteral("warning"));
  gapsNotice_->setObjectName(QStringLiteral("restore.gapsNotice"));
  gapsText_ = gapsNotice_->addText({});
  gapsText_->setObjectName(QStringLiteral("restore.gapsNotice.text"));
  // Lets the user select the text with the mouse and copy it.
  gapsText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(gapsNotice_);

  cardsBox_ = new QWidget;
  cardsBox_->setObjectName(QStringLiteral("restore.cards"));
  cardsLayout_ = new QVBoxLayout(cardsBox_);
  cardsLayout_->setContentsMargins(0, 0, 0, 0);
  cardsLayout_->setSpacing(spacing::s);
  layout->addWidget(cardsBox_);

  empty_ = emptyState(QStringLiteral("restore.empty"), iconLabel(QStringLiteral("backup"), 48, AppTheme::muted()),
                      centred(QStringLiteral("No backups found"), QStringLiteral("restore.empty.title"), 16,
                              QFont::DemiBold, false),
                      centred(QStringLiteral("Run a backup first to see it here"), QStringLiteral("restore.empty.hint"),
                              13, QFont::Normal, true));
  layout->addWidget(empty_);
  lockedOnlyTitle_ = centred({}, QStringLiteral("restore.lockedOnly.title"), 16, QFont::DemiBold, false);
  lockedOnly_ = emptyState(QStringLiteral("restore.lockedOnly"), iconLabel(QStringLiteral("lock"), 48, AppTheme::warning()),
                           lockedOnlyTitle_,
                           centred(QStringLiteral("Open Settings → Backup Encryption and unlock, then click refresh."),
                                   QStringLiteral("restore.lockedOnly.hint"), 13, QFont::Normal, true));
  layout->addWidget(lockedOnly_);
  // The cast holds because emptyState() gives its box a QVBoxLayout; a change of layout there has
  // to be followed here.
  lockedOnlyLayout_ = static_cast<QVBoxLayout*>(lockedOnly_->layout());
  import_ = new QPushButton(QStringLiteral("Import Encryption from Source Machine"));
  import_->setObjectName(QStringLiteral("restore.source.importEncryption"));
  import_->setAccessibleName(import_->text());
  import_->setIcon(QIcon(iconPixmap(QStringLiteral("key"), 16, AppTheme::brand())));
  connect(import_, &QPushButton::clicked, this, &SourceStep::importKeySetup);
  // Gives the button a parent before showPoints() sets its visibility, since a widget shown
  // without a parent becomes a window of its own.
  placeImport(lockedOnlyLayout_);
  // Starts in the state for no points and nothing locked, so the step is consistent before the
  // first listing arrives.
  showPoints({}, 0, {});
}

void SourceStep::showLoading() {
  loading_->show();
  // The cast gives the list one element type, without which the loop could not deduce it. The
  // cards are hidden with their box but stay alive, with their indexes, until the next
  // showPoints().
  for (QWidget* w : {static_cast<QWidget*>(lockNotice_), static_cast<QWidget*>(gapsNotice_), cardsBox_, empty_,
                     lockedOnly_}) {
    w->hide();
  }
}

void SourceStep::showPoints(const std::vector<ManifestInfo>& points, std::int64_t lockedCount, const QString& gaps,
                            std::optional<Json> importFields) {
  loading_->hide();
  // Deleted at once, which also takes them out of the layout, so showPoints() must not be called
  // directly from a slot that a card's opened() is still running. Both vectors are emptied
  // together because they are read side by side.
  for (RestorePointCard* card : cards_) delete card;
  cards_.clear();
  cardIndexes_.clear();
  const bool any = !points.empty();
  // Fields are kept only while something is locked, so an offer from an earlier listing ends here.
  // Without them the button is hidden and importKeySetup() returns at once.
  importFields_ = lockedCount > 0 ? std::move(importFields) : std::nullopt;
  placeImport(any ? lockNotice_->body() : lockedOnlyLayout_);
  import_->setVisible(importFields_.has_value());
  // A listing may arrive while an import runs; the button then stays disabled until the outcome
  // comes.
  import_->setEnabled(!importing_);
  lockNotice_->setVisible(any && lockedCount > 0);
  if (any && lockedCount > 0) {
    lockText_->setText(lockedNoticeText(lockedCount));
    lockNotice_->setAccessibleName(lockText_->text());
  }
  gapsNotice_->setVisible(!gaps.isEmpty());
  gapsText_->setText(gaps);
  gapsNotice_->setAccessibleName(gaps);
  // With 2 locked and no points the locked state shows, with 2 locked and some points the cards
  // and the lock notice, and with neither the plain empty state.
  empty_->setVisible(!any && lockedCount < 1);
  lockedOnly_->setVisible(!any && lockedCount >= 1);
  if (!any && lockedCount >= 1) {
    lockedOnlyTitle_->setText(lockedOnlyTitle(lockedCount));
    lockedOnly_->setAccessibleName(lockedOnlyTitle_->text());
  }
  cardsBox_->setVisible(any);
  // Built hidden and shown at once: a hundred cards lay out in one pass.
  cardsBox_->setUpdatesEnabled(false);
  QWidget* previous = refresh_;
  for (std::size_t index : latestPerSetAndDestination(points)) {
    const ManifestInfo& point = points[index];
    // The count goes by set and not by destination, so two cards of one set get the same number.
    auto* card = new RestorePointCard(point, manifestCountForSet(points, point.backupSetId));
    // The lambda keeps the index and not the point, whose reference is good only as long as the
    // caller's vector.
    connect(card, &RestorePointCard::opened, this, [this, index] { emit openRequested(index); });
    cardsLayout_->addWidget(card);
    // The card is already in the layout here, as setTabOrder() needs both widgets in one window.
    // Disabled actions are left out: with the second of three disabled, the order is refresh,
    // first, third.
    if (card->action()->isEnabled()) {
      QWidget::setTabOrder(previous, card->action());
      previous = card->action();
    }
    cards_.push_back(card);
    cardIndexes_.push_back(index);
  }
  cardsBox_->setUpdatesEnabled(true);
}

void SourceStep::showCounts(std::size_t index, const ManifestInfo& point) {
  // The index is a place in the listing, not among the cards: with cards for 0, 3 and 5, index 3
  // updates the second. An index without a card changes nothing.
  for (std::size_t i = 0; i < cardIndexes_.size(); ++i) {
    if (cardIndexes_[i] == index) cards_[i]->showCounts(point);
  }
}

void SourceStep::syncRunning() { running_->sync(); }

// One button, moved into whichever lock notice shows.
void SourceStep::placeImport(QVBoxLayout* host) {
  // Called on every listing, mostly with the host unchanged, and then the button keeps its place.
  if (host == importHost_) return;
  // removeWidget() takes the button out of the layout but leaves its parent; addWidget() then
  // moves it to the new host's widget.
  if (importHost_) importHost_->removeWidget(import_);
  host->addWidget(import_, 0, host == lockedOnlyLayout_ ? Qt::AlignHCenter : Qt::AlignLeft);
  importHost_ = host;
}

void SourceStep::importKeySetup() {
  if (importing_ || !importFields_) return;
  // Set before the call, so a second click or a listing that arrives meanwhile cannot start or
  // enable another import.
  importing_ = true;
  import_->setEnabled(false);
  QPointer<SourceStep> self(this);
  ensureManifestIsImportableOrLocallyKeyed(context_, this, *importFields_, [self](InlineImportOutcome outcome) {
    // The page may have closed while the dialog or the import ran.
    if (!self) return;
    // Reset before the refresh is requested, since showPoints() reads the flag to decide whether
    // the button is enabled.
    self->importing_ = false;
    self->import_->setEnabled(true);
    // An outcome that is neither of the two just gives the button back, without a message.
    if (outcome.isProceed()) {
      emit self->refreshRequested();
    } else if (outcome.isFailed()) {
      const std::string text = outcome.message().value_or("");
      self->context_.presenter.showMessage(
          text.empty() ? QStringLiteral("Import failed.") : QString::fromStdString(text), MessageKind::error);
    }
  });
}

}  // namespace corvane::ui
