/*
 * Builds the tab's status card and the read-only row for another device's set. Both create their
 * widgets once, with empty texts, and are then refilled in place from a BackupSet. The card
 * switches between two states, each of which sets the tint, the texts and the visibility of its
 * four buttons. Clicks leave it only as signals, so what they do is up to the receiver.
 */
#include "ui/screens/ai_assets/ai_status_banner.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/screens/ai_assets/ai_assets_rules.h"
#include "ui/screens/ai_assets/ai_pieces.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/wizard/wizard_tile.h"

namespace corvane::ui {

namespace {

// Shared by card and row, so both describe a schedule and its destinations in the same words.
QString runsLine(const BackupSet& set) {
  return QStringLiteral("Runs %1 to %2").arg(aiScheduleSummary(set), aiDestinationSummary(set));
}

QPushButton* button(const QString& name, const QString& text, const QString& icon, const QColor& iconColour,
                    bool filled) {
  // The empty variant gives the ordinary button style; the text also serves as the accessible
  // name.
  auto* b =
      named(withIcon(pushButton(text, filled ? QStringLiteral("filled") : QString()), icon, 16, iconColour), name);
  b->setAccessibleName(text);
  return b;
}

}  // namespace

AiStatusBanner::AiStatusBanner(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("aiAssets.banner"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(spacing::l, spacing::m, spacing::l, spacing::m);
  row->setSpacing(spacing::m);
  icon_ = new QLabel;
  icon_->setFixedSize(24, 24);
  row->addWidget(icon_, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title_ = wizardText(QString(), 15, QFont::Bold);
  title_->setObjectName(QStringLiteral("aiAssets.banner.title"));
  texts->addWidget(title_);
  line_ = wizardText(QString(), 13, QFont::Normal, true, true);
  line_->setObjectName(QStringLiteral("aiAssets.banner.line"));
  texts->addWidget(line_);
  row->addLayout(texts, 1);
  configure_ = button(QStringLiteral("aiAssets.configure"), QStringLiteral("Configure AI Backup"),
                      QStringLiteral("tune"), Qt::white, true);
  // This sheet replaces the filled look with the tab's accent. One arg() fills both places of %1,
  // and the disabled rule keeps a pale tone so the button reads as off.
  configure_->setStyleSheet(QStringLiteral("QPushButton { background: %1; border-color: %1; color: white; }"
                                           " QPushButton:disabled { background: #C9BFE0; border-color: #C9BFE0; }")
                                .arg(aiAccent().name()));
  edit_ = button(QStringLiteral("aiAssets.edit"), QStringLiteral("Edit"), QStringLiteral("edit"), AppTheme::ink(),
                 false);
  backupNow_ = button(QStringLiteral("aiAssets.backupNow"), QStringLiteral("Backup Now"),
                      QStringLiteral("play_arrow"), Qt::white, true);
  delete_ = new QToolButton;
  delete_->setObjectName(QStringLiteral("aiAssets.delete"));
  delete_->setIcon(QIcon(iconPixmap(QStringLiteral("delete"), 20, AppTheme::error())));
  delete_->setToolTip(QStringLiteral("Delete AI backup set"));
  delete_->setAccessibleName(QStringLiteral("Delete AI backup set"));
  delete_->setAutoRaise(true);
  // All four share the row for good; the two show functions only hide and show them, and a hidden
  // one takes no room in the layout.
  for (QWidget* w : std::initializer_list<QWidget*>{configure_, edit_, backupNow_, delete_})
    row->addWidget(w, 0, Qt::AlignVCenter);
  connect(configure_, &QPushButton::clicked, this, &AiStatusBanner::configure);
  connect(edit_, &QPushButton::clicked, this, &AiStatusBanner::edit);
  connect(backupNow_, &QPushButton::clicked, this, &AiStatusBanner::backupNow);
  connect(delete_, &QToolButton::clicked, this, &AiStatusBanner::remove);
  // Gives the card a complete state from the start, with Configure off until a caller reports that
  // something is selected.
  showUnconfigured(false);
}

void AiStatusBanner::tint(const QColor& c, const QString& icon) {
  icon_->setPixmap(iconPixmap(icon, 24, c));
  // The object name contains a dot, which a style sheet would read as the start of a class, hence
  // the escape. The name is needed in the selector because a QLabel is a QFrame too: a plain
  // QFrame rule would draw the border around the icon and the texts as well.
  setStyleSheet(QStringLiteral("QFrame#aiAssets\\.banner { background: rgba(%1,%2,%3,20);"
                               " border: 1px solid rgba(%1,%2,%3,100); border-radius: 12px; }"
                               " QFrame#aiAssets\\.banner QLabel { background: transparent; }")
                    .arg(c.red())
                    .arg(c.green())
                    .arg(c.blue()));
}

void AiStatusBanner::showUnconfigured(bool anySelected) {
  setProperty("configured", false);
  tint(AppTheme::warning(), QStringLiteral("warning"));
  title_->setText(QStringLiteral("AI Backup not yet configured"));
  line_->setText(anySelected ? QStringLiteral("Toggle items below, then create a backup set to start protecting them.")
                             : QStringLiteral("Toggle the AI assets you want to protect, then click Configure AI "
                                              "Backup."));
  configure_->setVisible(true);
  // With nothing switched on there is nothing to put into a set, so the button stays visible but
  // cannot be clicked.
  configure_->setEnabled(anySelected);
  edit_->setVisible(false);
  backupNow_->setVisible(false);
  delete_->setVisible(false);
  // Taken from the title, so it has to follow setText() above.
  setAccessibleName(title_->text());
}

// Sets the same properties and buttons as showUnconfigured(), so the two can follow each other in
// either order and a repeated call refreshes the line after an edit.
void AiStatusBanner::showConfigured(const BackupSet& set) {
  setProperty("configured", true);
  tint(AppTheme::success(), QStringLiteral("check_circle"));
  title_->setText(QStringLiteral("AI Backup configured"));
  line_->setText(runsLine(set));
  configure_->setVisible(false);
  edit_->setVisible(true);
  backupNow_->setVisible(true);
  delete_->setVisible(true);
  setAccessibleName(title_->text());
}

// Lays out the row without a set; name, line and object name stay empty until present() is called.
AiMirrorRow::AiMirrorRow(QWidget* parent) : QFrame(parent) {
  setProperty("card", true);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(spacing::l, spacing::m, spacing::l, spacing::m);
  row->setSpacing(spacing::m);
  row->addWidget(aiIconBox(QStringLiteral("devices"), false), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* head = new QHBoxLayout;
  head->setSpacing(spacing::s);
  name_ = wizardText(QString(), 14, QFont::DemiBold);
  head->addWidget(name_);
  // The badge has the same object name in each row; only the row's own name, set in present(),
  // tells the rows apart.
  head->addWidget(aiBadge(QStringLiteral("aiAssets.mirror.badge"), QStringLiteral("Other device"), AppTheme::muted()));
  head->addStretch(1);
  texts->addLayout(head);
  line_ = wizardText(QString(), 12, QFont::Normal, true, true);
  texts->addWidget(line_);
  row->addLayout(texts, 1);
}

void AiMirrorRow::present(const BackupSet& set) {
  // The name follows the set's id, so a row handed another set is found under the new id and no
  // longer under the old one.
  setObjectName(QStringLiteral("aiAssets.mirror.") + QString::fromStdString(set.id()));
  name_->setText(QString::fromStdString(set.name()));
  line_->setText(runsLine(set));
  setAccessibleName(name_->text() + QStringLiteral(", other device, read-only"));
}

}  // namespace corvane::ui
