/*
 * Provides the display pieces of the dashboard: a progress bar, the protection banner, the
 * heartbeat badge, the cards for running jobs and the list rows. Each one lays out its child
 * widgets once in the constructor and is then updated in place through display(), setFraction() or
 * setValue(), so a refresh creates no new rows or labels. The data flows one way, from the job,
 * set or state passed in to the labels, and nothing here loads or changes a job. The small text
 * readers return what the labels hold, which lets a caller check the shown state.
 */
#include "ui/screens/dashboard/dashboard_parts.h"

#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/formatting.h"
#include "ui/theme/icons.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/status_badge.h"

namespace corvane::ui {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

ElidedLabel* elided(const QString& name, int px, QFont::Weight weight = QFont::Normal) {
  auto* label = new ElidedLabel;
  label->setObjectName(name);
  label->setFont(AppTheme::font(px, weight));
  label->setMinimumWidth(0);
  // With an ignored size hint and a minimum width of 0, a long text cannot widen the row; the
  // label takes the width that is left over.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  return label;
}

// A box filled with the colour at `fill` and bordered with it at `edge` (alphas of 255).
void tint(QFrame* box, const QColor& c, int fill, int edge) {
  // The rule is tied to the object name so that child frames do not get the same box, which means
  // the name has to be set before this call. QLabel is itself a QFrame, and its own rule keeps
  // labels free of fill and border. The colour markers occur twice, and one arg() call fills both
  // places.
  box->setStyleSheet(QStringLiteral("QFrame#%1 { background: rgba(%2,%3,%4,%5); border: 1px solid rgba(%2,%3,%4,%6);"
                                    " border-radius: 10px; } QLabel { background: transparent; border: none; }")
                         .arg(QString(box->objectName()).replace(QLatin1Char('.'), QStringLiteral("\\.")))
                         .arg(c.red())
                         .arg(c.green())
                         .arg(c.blue())
                         .arg(fill)
                         .arg(edge));
}

void setIfChanged(QLabel* label, const QString& text) {
  // Equal text is not written again, so a label that stays the same is left alone on repeated
  // updates.
  if (label->text() != text) label->setText(text);
}

}  // namespace

// The switch has no default, so a compiler can warn about a tone that was added but not handled;
// such a value ends up in the muted colour.
QColor toneColour(Tone tone) {
  switch (tone) {
    case Tone::brand: return AppTheme::brand();
    case Tone::success: return AppTheme::success();
    case Tone::warning: return AppTheme::warning();
    case Tone::error: return AppTheme::error();
  }
  return AppTheme::muted();
}

// ---- SlimBar

SlimBar::SlimBar(const QColor& colour, int height, QWidget* parent) : QWidget(parent), colour_(colour), height_(height) {
  setFixedHeight(height);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Takes a share from 0 to 1 and limits what lies outside. The comparison comes after the limiting,
// so going from 1.0 to 1.2 causes no repaint.
void SlimBar::setFraction(double fraction) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  if (fraction == fraction_) return;
  fraction_ = fraction;
  update();
}

void SlimBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // Half the height as corner radius makes both ends fully round.
  const qreal r = height() / 2.0;
  p.setBrush(AppTheme::border());
  p.drawRoundedRect(rect(), r, r);
  // At zero only the track is drawn; without this return the minimum width below would still paint
  // a dot.
  if (fraction_ <= 0) return;
  p.setBrush(colour_);
  // The filled part is at least as wide as it is high, so its round ends keep their shape: in a
  // bar 200 wide and 6 high, 1 % would be 2 pixels but is drawn as 6.
  p.drawRoundedRect(QRectF(0, 0, std::max<qreal>(height(), width() * fraction_), height()), r, r);
}

// ---- ProtectionBanner

ProtectionBanner::ProtectionBanner(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("dashboard.protection"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(spacing::l + 4, spacing::l, spacing::l + 4, spacing::l);
  row->setSpacing(spacing::l);
  icon_ = new QLabel;
  icon_->setObjectName(QStringLiteral("dashboard.protection.icon"));
  icon_->setFixedSize(40, 40);
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title_ = named(textLabel(QString(), 18, QFont::Bold), QStringLiteral("dashboard.protection.title"));
  detail_ = named(textLabel(QString(), 13), QStringLiteral("dashboard.protection.detail"));
  detail_->setWordWrap(true);
  muted(detail_);
  texts->addWidget(title_);
  texts->addWidget(detail_);
  row->addLayout(texts, 1);
}

void ProtectionBanner::display(const ProtectionState& state) {
  // Compared before state_ is overwritten, otherwise no change would be found. The first_ flag
  // forces the styling on the first call, even when the state equals the default one.
  const bool restyle = first_ || state.tone != state_.tone || state.icon != state_.icon;
  first_ = false;
  state_ = state;
  const QColor c = toneColour(state.tone);
  // Style sheet and pixmap are rebuilt only when tone or icon changes; the texts below are checked
  // on every call.
  if (restyle) {
    // The banner's colour at 8 % fill and 20 % border.
    tint(this, c, 20, 51);
    icon_->setPixmap(iconPixmap(state.icon, 40, c));
    icon_->setAccessibleName(state.icon);
    // The title takes the tone's colour while the detail line stays muted.
    title_->setStyleSheet(QStringLiteral("color: %1;").arg(c.name()));
  }
  setIfChanged(title_, state.title);
  setIfChanged(detail_, state.detail);
  setAccessibleName(state.title + QStringLiteral(": ") + state.detail);
}

// ---- HeartbeatBadge

HeartbeatBadge::HeartbeatBadge(AppStateBridge& bridge, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("dashboard.heartbeat"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing::xs);
  text_ = named(textLabel(QString(), 13), QStringLiteral("dashboard.heartbeat.text"));
  muted(text_);
  row->addWidget(text_);
  button_ = new QToolButton;
  button_->setObjectName(QStringLiteral("dashboard.heartbeat.sync"));
  button_->setToolTip(QStringLiteral("Sync status now"));
  button_->setAccessibleName(QStringLiteral("Sync status now"));
  button_->setAutoRaise(true);
  button_->setFixedSize(32, 32);
  button_->setIconSize(QSize(18, 18));
  button_->setIcon(QIcon(iconPixmap(QStringLiteral("sync"), 18, AppTheme::brand())));
  // The ring is a child of the button and lies on top of it. With 16 pixels inside 32, an offset
  // of 8 on both sides centres it.
  ring_ = new Spinner(bridge, AppTheme::brand(), 16, button_);
  ring_->setObjectName(QStringLiteral("dashboard.heartbeat.ring"));
  ring_->move(8, 8);
  // Hidden explicitly to match the sync icon set above, so a first display() that is not in flight
  // has nothing to switch.
  ring_->hide();
  row->addWidget(button_);
}

void HeartbeatBadge::display(const QString& text, bool inFlight) {
  setIfChanged(text_, text);
  text_->setAccessibleName(text);
  // A sync under way disables the button, so a click cannot ask for a second one.
  button_->setEnabled(!inFlight);
  // The ring's own visibility serves as the stored state. isVisibleTo() ignores whether the page
  // itself is on screen; isVisible() would be false on a hidden page and make each call during a
  // sync switch again.
  if (ring_->isVisibleTo(button_) != inFlight) {
    // The icon is taken away during the sync so that it does not show through behind the ring.
    button_->setIcon(inFlight ? QIcon() : QIcon(iconPixmap(QStringLiteral("sync"), 18, AppTheme::brand())));
    ring_->setVisible(inFlight);
  }
}

QString HeartbeatBadge::text() const { return text_->text(); }

// ---- ActiveJobCard

ActiveJobCard::ActiveJobCard(AppStateBridge& bridge, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("dashboard.activeJob"));
  // Out of 255, 15 is a fill of about 6 % and 60 a border of about 24 %.
  tint(this, AppTheme::brand(), 15, 60);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(spacing::m, spacing::m, spacing::m, spacing::m);
  column->setSpacing(spacing::s);
  auto* top = new QHBoxLayout;
  top->setSpacing(spacing::s);
  top->addWidget(new Spinner(bridge, AppTheme::brand(), 16));
  name_ = elided(QStringLiteral("dashboard.activeJob.name"), 14, QFont::DemiBold);
  top->addWidget(name_, 1);
  percent_ = named(textLabel(QString(), 14, QFont::Bold), QStringLiteral("dashboard.activeJob.percent"));
  percent_->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::brand().name()));
  top->addWidget(percent_);
  column->addLayout(top);
  bar_ = new SlimBar(AppTheme::brand(), 6);
  bar_->setObjectName(QStringLiteral("dashboard.activeJob.bar"));
  column->addWidget(bar_);
  auto* counts = new QHBoxLayout;
  files_ = named(textLabel(QString(), 12), QStringLiteral("dashboard.activeJob.files"));
  uploaded_ = named(textLabel(QString(), 12), QStringLiteral("dashboard.activeJob.uploaded"));
  muted(files_);
  muted(uploaded_);
  counts->addWidget(files_);
  counts->addStretch(1);
  counts->addWidget(uploaded_);
  column->addLayout(counts);
  // Spinner and phase text share one widget, so both disappear together when the job has no phase.
  phaseRow_ = new QWidget;
  auto* phase = new QHBoxLayout(phaseRow_);
  phase->setContentsMargins(0, 0, 0, 0);
  phase->setSpacing(spacing::s);
  phase->addWidget(new Spinner(bridge, AppTheme::muted(), 12));
  phase_ = elided(QStringLiteral("dashboard.activeJob.phase"), 12);
  QFont italic = AppTheme::font(12);
  italic.setItalic(true);
  // Replaces the upright font that elided() has set.
  phase_->setFont(italic);
  phase_->setColor(AppTheme::muted());
  phase->addWidget(phase_, 1);
  column->addWidget(phaseRow_);
}

void ActiveJobCard::display(const BackupJob& job) {
  name_->setText(qs(job.backupSetName()));
  setIfChanged(percent_, QStringLiteral("%1%").arg(roundHalfAway(job.progressPercent())));
  // The bar uses the unrounded percentage: 42.4 reads "42%" in the label but fills 0.424 of the
  // width.
  bar_->setFraction(job.progressPercent() / 100.0);
  setIfChanged(files_, QStringLiteral("%1 / %2 files").arg(job.filesProcessed()).arg(job.filesTotal()));
  setIfChanged(uploaded_, formatBytes(job.bytesUploaded()) + QStringLiteral(" uploaded"));
  // A missing phase and an empty one are treated alike: both give an empty string and hide the
  // row.
  const QString phase = job.currentPhase() ? qs(*job.currentPhase()) : QString();
  phase_->setText(phase);
  phaseRow_->setVisible(!phase.isEmpty());
  // Both values go into one arg() call, which fills them in a single pass, so a set name that
  // contains "%2" is not replaced by the percentage.
  setAccessibleName(QStringLiteral("Backup %1, %2").arg(name_->text(), percent_->text()));
}

QString ActiveJobCard::percentText() const { return percent_->text(); }
QString ActiveJobCard::filesText() const { return files_->text(); }
QString ActiveJobCard::uploadedText() const { return uploaded_->text(); }
QString ActiveJobCard::phaseText() const { return phase_->text(); }
// Asks whether the row would show inside the card, so the answer also holds while the card itself
// is not on screen.
bool ActiveJobCard::phaseShown() const { return phaseRow_->isVisibleTo(this); }

// ---- ActiveRestoreCard

ActiveRestoreCard::ActiveRestoreCard(AppStateBridge& bridge, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("dashboard.activeRestore"));
  const QColor green = AppTheme::success();
  tint(this, green, 15, 60);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(spacing::m, spacing::m, spacing::m, spacing::m);
  column->setSpacing(spacing::s);
  auto* top = new QHBoxLayout;
  top->setSpacing(spacing::s);
  top->addWidget(new Spinner(bridge, green, 16));
  top->addWidget(iconLabel(QStringLiteral("download"), 18, green));
  title_ = elided(QStringLiteral("dashboard.activeRestore.title"), 14, QFont::DemiBold);
  top->addWidget(title_, 1);
  percent_ = named(textLabel(QString(), 14, QFont::Bold), QStringLiteral("dashboard.activeRestore.percent"));
  // A factor of 115 divides the brightness by 1.15, which sets the number in a darker green than
  // the bar.
  percent_->setStyleSheet(QStringLiteral("color: %1;").arg(green.darker(115).name()));
  top->addWidget(percent_);
  column->addLayout(top);
  bar_ = new SlimBar(green, 6);
  bar_->setObjectName(QStringLiteral("dashboard.activeRestore.bar"));
  column->addWidget(bar_);
  auto* counts = new QHBoxLayout;
  items_ = named(textLabel(QString(), 12), QStringLiteral("dashboard.activeRestore.items"));
  downloaded_ = named(textLabel(QString(), 12), QStringLiteral("dashboard.activeRestore.downloaded"));
  muted(items_);
  muted(downloaded_);
  counts->addWidget(items_);
  counts->addStretch(1);
  counts->addWidget(downloaded_);
  column->addLayout(counts);
  item_ = elided(QStringLiteral("dashboard.activeRestore.item"), 12);
  item_->setColor(AppTheme::muted());
  column->addWidget(item_);
}

// The job supplies only the name; percentage, counts and current item come from the progress,
// which may be absent.
void ActiveRestoreCard::display(const BackupJob& job, const std::optional<RestoreJobProgress>& progress) {
  const double percent = restorePercent(progress);
  title_->setText(QStringLiteral("Restore: ") + qs(job.backupSetName()));
  setIfChanged(percent_, QStringLiteral("%1%").arg(roundHalfAway(percent)));
  bar_->setFraction(percent / 100.0);
  // Without progress, or with a total below 1, there is nothing to count yet, and the line says so
  // instead of showing "0 / 0 items".
  setIfChanged(items_, !progress || progress->itemsTotal < 1
                           ? QStringLiteral("Preparing…")
                           : QStringLiteral("%1 / %2 items").arg(progress->itemsDone).arg(progress->itemsTotal));
  downloaded_->setVisible(progress.has_value());
  // Without progress the label is only hidden and keeps its last text, which is why
  // downloadedText() checks the visibility first.
  if (progress) setIfChanged(downloaded_, formatBytes(progress->bytesDownloaded) + QStringLiteral(" downloaded"));
  // The item line needs both a progress and a current item in it; when either is missing it is
  // emptied and hidden.
  const bool hasItem = progress && progress->currentItem;
  item_->setVisible(hasItem);
  item_->setText(hasItem ? qs(*progress->currentItem) : QString());
  setAccessibleName(title_->text() + QStringLiteral(", ") + percent_->text());
}

QString ActiveRestoreCard::titleText() const { return title_->text(); }
QString ActiveRestoreCard::percentText() const { return percent_->text(); }
QString ActiveRestoreCard::itemsText() const { return items_->text(); }
// Returns an empty string while the label is hidden, so an old byte count is not reported as
// shown.
QString ActiveRestoreCard::downloadedText() const {
  return downloaded_->isVisibleTo(this) ? downloaded_->text() : QString();
}
QString ActiveRestoreCard::currentItemText() const { return item_->isVisibleTo(this) ? item_->text() : QString(); }

// ---- JobRow

JobRow::JobRow(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("dashboard.jobRow"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, spacing::xs, 0, spacing::xs);
  row->setSpacing(spacing::m);
  badge_ = new StatusBadge;
  row->addWidget(badge_, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(0);
  name_ = elided(QStringLiteral("dashboard.jobRow.name"), 14, QFont::Medium);
  subtitle_ = elided(QStringLiteral("dashboard.jobRow.subtitle"), 12);
  subtitle_->setColor(AppTheme::muted());
  texts->addWidget(name_);
  texts->addWidget(subtitle_);
  // The text column takes the spare width, leaving badge and age at their natural size at the two
  // ends.
  row->addLayout(texts, 1);
  ago_ = named(textLabel(QString(), 12), QStringLiteral("dashboard.jobRow.ago"));
  muted(ago_);
  row->addWidget(ago_, 0, Qt::AlignVCenter);
}

// Name and age arrive as finished texts, so the row needs no clock and no lookup of the set. The
// age therefore stands still until the next call.
void JobRow::display(const BackupJob& job, const QString& name, const QString& ago) {
  badge_->setStatus(qs(job.status()));
  name_->setText(name);
  subtitle_->setText(jobRowSubtitle(job));
  setIfChanged(ago_, ago);
  // Read back from the badge, so setStatus() has to come first or the accessible name would carry
  // the previous status.
  setAccessibleName(QStringLiteral("%1, %2, %3").arg(name_->text(), badge_->look().label, ago));
}

QString JobRow::nameText() const { return name_->text(); }
QString JobRow::subtitleText() const { return subtitle_->text(); }
QString JobRow::agoText() const { return ago_->text(); }

// ---- BackupSetRow

BackupSetRow::BackupSetRow(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("dashboard.setRow"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, spacing::xs, 0, spacing::xs);
  row->setSpacing(spacing::m);
  row->addWidget(iconLabel(QStringLiteral("folder"), 22, AppTheme::warning()), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(0);
  name_ = elided(QStringLiteral("dashboard.setRow.name"), 14, QFont::Medium);
  subtitle_ = elided(QStringLiteral("dashboard.setRow.subtitle"), 12);
  subtitle_->setColor(AppTheme::muted());
  texts->addWidget(name_);
  texts->addWidget(subtitle_);
  row->addLayout(texts, 1);
  badge_ = new StatusBadge;
  row->addWidget(badge_, 0, Qt::AlignVCenter);
}

// Subtitle and badge are both worked out from the set alone, so the row shows a change only when
// it is given the set again.
void BackupSetRow::display(const BackupSet& set) {
  name_->setText(qs(set.name()));
  subtitle_->setText(setRowSubtitle(set));
  badge_->setStatus(setRowStatus(set));
  setAccessibleName(QStringLiteral("%1, %2").arg(name_->text(), badge_->look().label));
}

QString BackupSetRow::nameText() const { return name_->text(); }
QString BackupSetRow::subtitleText() const { return subtitle_->text(); }

// ---- InfoRow

InfoRow::InfoRow(const QString& label, const QString& objectName, QWidget* parent) : QWidget(parent), label_(label) {
  setObjectName(objectName);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 2, 0, 2);
  row->setSpacing(spacing::s);
  // The object name given by the caller is also the prefix for the label and value names, so it
  // should be unique among the rows of a page.
  auto* name = named(textLabel(QString(), 13), objectName + QStringLiteral(".label"));
  name->setText(label);
  muted(name);
  // The fixed width makes the values of rows placed one below the other start at the same
  // position.
  name->setFixedWidth(90);
  row->addWidget(name, 0, Qt::AlignTop);
  value_ = named(textLabel(QString(), 13, QFont::Medium), objectName + QStringLiteral(".value"));
  value_->setWordWrap(true);
  // Lets the user select a value with the mouse and copy it.
  value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  value_->setMinimumWidth(0);
  // Any width the row gives, and the height its wrapped lines need (a long device id).
  QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The new policy replaces the one that setWordWrap() has left on the label, so the flag has to
  // be set again; without it the layout would not ask for the height of the wrapped lines.
  policy.setHeightForWidth(true);
  value_->setSizePolicy(policy);
  row->addWidget(value_, 1);
}

void InfoRow::setValue(const QString& value) {
  setIfChanged(value_, value);
  // The caption is kept in label_ for this line, so that a screen reader hears what the value
  // belongs to.
  setAccessibleName(label_ + QStringLiteral(": ") + value);
}

QString InfoRow::value() const { return value_->text(); }

}  // namespace corvane::ui
