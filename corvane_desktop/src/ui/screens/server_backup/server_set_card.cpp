/*
 * Builds a card's widgets once and refills them from a backup set as often as needed. The
 * constructor makes every label, chip and button and forwards the clicks as signals; show() then
 * sets texts, visibility and object names, so one card can pass from one set to another. The
 * running flag alone changes the look of the frame, and restyle() hands it to the style sheet as a
 * property.
 */
#include "ui/screens/server_backup/server_set_card.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/elided_label.h"

namespace corvane::ui {

namespace {

// Holds a non-ASCII dash, so it is read with fromUtf8 where it is used. The "Other device" chip
// and the disabled Backup Now share it.
const char* kMirrorTip =
    "Sources live on another device — Run / Edit / Delete are disabled here. Restore from cloud destinations is "
    "supported.";

// The accessible name set here is the bare button text; show() replaces it with one that also
// names the set, so that a screen reader can tell the buttons of several cards apart.
QPushButton* button(const QString& text, const QString& icon, const QColor& colour, const QString& kind) {
  auto* b = withIcon(pushButton(text, kind), icon, 16, colour);
  b->setAccessibleName(text);
  return b;
}

}  // namespace

// The widgets are made without a parent. Those in `row` get the card as parent when added, those
// in `column` when that layout joins `row`, and from then on the card deletes them.
ServerSetCard::ServerSetCard(QWidget* parent) : QFrame(parent) {
  setProperty("card", true);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(spacing::l, spacing::m, spacing::l, spacing::m);
  row->setSpacing(spacing::m);
  icon_ = new QLabel;
  icon_->setFixedSize(24, 24);
  row->addWidget(icon_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  auto* head = new QHBoxLayout;
  head->setSpacing(spacing::s);
  name_ = new ElidedLabel;
  name_->setFont(AppTheme::font(14, QFont::Bold));
  // The stretch of 1 gives the name the spare width, so a long name is cut while the chips beside
  // it keep their size.
  head->addWidget(name_, 1);
  stale_ = new Chip(QString(), AppTheme::warning(), QStringLiteral("warning"));
  head->addWidget(stale_);
  mirror_ = new Chip(QStringLiteral("Other device"), AppTheme::muted(), QStringLiteral("devices"));
  mirror_->setToolTip(QString::fromUtf8(kMirrorTip));
  head->addWidget(mirror_);
  column->addLayout(head);
  summary_ = muted(textLabel(QString(), 12));
  column->addWidget(summary_);
  takenOver_ = textLabel(QString(), 12);
  takenOver_->setWordWrap(true);
  takenOver_->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::warning().darker(130).name()));
  column->addWidget(takenOver_);
  log_ = pushButton(QStringLiteral("View diagnostic log"), QStringLiteral("quiet"));
  log_->setProperty("inlineLink", true);  // small, in the accent, without padding
  log_->setMinimumHeight(22);             // room for the whole line under the summary
  connect(log_, &QPushButton::clicked, this, &ServerSetCard::viewLog);
  column->addWidget(log_, 0, Qt::AlignLeft);
  row->addLayout(column, 1);
  takeOver_ = button(QStringLiteral("Take over"), QStringLiteral("devices"), AppTheme::brand(), QString());
  takeOver_->setToolTip(QStringLiteral("Run this set on this machine from now on"));
  connect(takeOver_, &QPushButton::clicked, this, &ServerSetCard::takeOver);
  row->addWidget(takeOver_, 0, Qt::AlignVCenter);
  delete_ = button(QStringLiteral("Delete"), QStringLiteral("delete"), AppTheme::error(), QStringLiteral("danger"));
  connect(delete_, &QPushButton::clicked, this, &ServerSetCard::remove);
  row->addWidget(delete_, 0, Qt::AlignVCenter);
  cancel_ = button(QStringLiteral("Cancel"), QStringLiteral("stop"), AppTheme::error(), QStringLiteral("danger"));
  connect(cancel_, &QPushButton::clicked, this, &ServerSetCard::cancelRun);
  row->addWidget(cancel_, 0, Qt::AlignVCenter);
  run_ = button(QStringLiteral("Backup Now"), QStringLiteral("play_arrow"), Qt::white, QStringLiteral("filled"));
  connect(run_, &QPushButton::clicked, this, &ServerSetCard::runNow);
  row->addWidget(run_, 0, Qt::AlignVCenter);
  // Sets the "running" property to false before the card is first polished, so the style sheet
  // finds a value from the start.
  restyle();
}

// Hides QWidget::show() for callers holding a ServerSetCard: this overload fills the card but does
// not make it visible. It may be called again with the same set, and the comparisons below skip
// the work whose input has not changed.
void ServerSetCard::show(const BackupSet& set, bool running, const std::optional<StaleVmInfo>& stale,
                         const QString& summary, const std::optional<QString>& takenOver) {
  // The object names depend on the id alone, so they are rebuilt only when it changes. For id "42"
  // the card is "serverSet.42" and its run button "serverSet.42.run". setId_ starts empty, so the
  // first non-empty id sets them.
  if (setId_ != set.id()) {
    setId_ = set.id();
    const QString base = QStringLiteral("serverSet.") + QString::fromStdString(setId_);
    setObjectName(base);
    name_->setObjectName(base + QStringLiteral(".name"));
    stale_->setObjectName(base + QStringLiteral(".stale"));
    mirror_->setObjectName(base + QStringLiteral(".mirror"));
    summary_->setObjectName(base + QStringLiteral(".summary"));
    takenOver_->setObjectName(base + QStringLiteral(".takenOver"));
    log_->setObjectName(base + QStringLiteral(".log"));
    delete_->setObjectName(base + QStringLiteral(".delete"));
    run_->setObjectName(base + QStringLiteral(".run"));
    cancel_->setObjectName(base + QStringLiteral(".cancel"));
    takeOver_->setObjectName(base + QStringLiteral(".takeOver"));
  }
  const ServerSetMeta meta = serverSetMeta(set.backupType());
  // Rendering the pixmap is skipped while the icon's name stays the same; iconName_ starts empty,
  // so the first call draws it.
  if (meta.icon != iconName_) {
    icon_->setPixmap(iconPixmap(meta.icon, 24, AppTheme::brand()));
    icon_->setAccessibleName(meta.label);
    iconName_ = meta.icon;
  }
  const QString name = QString::fromStdString(set.name());
  name_->setText(name);
  stale_->setVisible(stale.has_value());
  // Without stale info the chip is hidden and keeps its former text, which is replaced before it
  // shows again.
  if (stale) {
    stale_->setText(stale->chip);
    stale_->setToolTip(stale->tooltip);
  }
  mirror_->setVisible(set.ownedByAnotherDevice());
  takeOver_->setVisible(set.ownedByAnotherDevice());
  takeOver_->setAccessibleName(QStringLiteral("Take over ") + name);
  summary_->setText(summary);
  takenOver_->setVisible(takenOver.has_value());
  takenOver_->setText(takenOver.value_or(QString()));
  // An empty path counts as no log, just like a missing one.
  log_->setVisible(set.lastRunLogPath().has_value() && !set.lastRunLogPath()->empty());
  log_->setAccessibleName(QStringLiteral("View diagnostic log of ") + name);
  delete_->setAccessibleName(QStringLiteral("Delete ") + name);
  // Backup Now and Cancel share one place in the row: exactly one of them is visible for either
  // value of `running`.
  run_->setVisible(!running);
  cancel_->setVisible(running);
  // Set on every call, because a set can change owner while its card stays. The tooltip is cleared
  // together with the enabling, or the mirror's text would remain on a working button.
  run_->setEnabled(!set.ownedByAnotherDevice());
  run_->setToolTip(set.ownedByAnotherDevice() ? QString::fromUtf8(kMirrorTip) : QString());
  run_->setAccessibleName(QStringLiteral("Backup Now: ") + name);
  cancel_->setAccessibleName(QStringLiteral("Cancel backup of ") + name);
  // Styling again costs far more than setting texts, so it happens only when the flag flips.
  if (running != running_) {
    running_ = running;
    restyle();
  }
}

void ServerSetCard::restyle() {
  // The look is the shared style sheet's (card, running): a sheet of the
  // card's own would make Qt re-style the card and all its children whenever
  // it changed or the card moved, which a list of hundreds cannot afford.
  setProperty("running", running_);
  if (!testAttribute(Qt::WA_WState_Polished)) return;  // polishing reads the property
  // Qt does not evaluate property selectors again when a dynamic property changes; taking the
  // style off and putting it on makes it read the new value.
  style()->unpolish(this);
  style()->polish(this);
  // As a new sheet would: the frame takes its border's new width.
  QEvent changed(QEvent::StyleChange);
  QCoreApplication::sendEvent(this, &changed);
  update();
}

}  // namespace corvane::ui
