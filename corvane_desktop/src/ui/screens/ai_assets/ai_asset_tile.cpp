/*
 * Lays out one scan candidate as a card and relays its switch. The constructor reads everything
 * from the candidate and keeps just its id and whether it was detected. A change of the switch
 * leaves through the tile's toggled signal, while setOn() carries the owner's state in the other
 * direction without a signal.
 */
#include "ui/screens/ai_assets/ai_asset_tile.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "ui/screens/ai_assets/ai_assets_rules.h"
#include "ui/screens/ai_assets/ai_pieces.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/formatting.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/toggle_switch.h"
#include "ui/wizard/wizard_tile.h"

namespace corvane::ui {

AiAssetTile::AiAssetTile(const AiAssetCandidate& c, QWidget* parent)
    : QFrame(parent), id_(c.id), detected_(c.detected) {
  // Child names are built on the id, so two candidates with the same id could not be told apart by
  // object name.
  const QString base = QStringLiteral("aiAssets.tile.") + QString::fromStdString(c.id);
  setObjectName(base);
  setProperty("card", true);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(spacing::m, spacing::m, spacing::l, spacing::m);
  row->setSpacing(spacing::m);
  row->addWidget(aiIconBox(aiAssetTypeIcon(c.assetType), c.detected), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  auto* head = new QHBoxLayout;
  head->setSpacing(spacing::s);
  auto* name = wizardText(QString::fromStdString(c.name), 14, QFont::DemiBold, !c.detected);
  name->setObjectName(base + QStringLiteral(".name"));
  head->addWidget(name);
  head->addWidget(aiBadge(base + QStringLiteral(".provider"), QString::fromStdString(c.provider), aiAccent()));
  if (!c.detected)
    head->addWidget(aiBadge(base + QStringLiteral(".notFound"), QStringLiteral("not found"), AppTheme::muted()));
  head->addStretch(1);
  texts->addLayout(head);
  auto* line = wizardText(c.detected ? formatBytes(c.sizeBytes) + QStringLiteral(" • ") + aiItemsText(c.itemCount)
                                     : QStringLiteral("No assets found on this machine."),
                          12, QFont::Normal, true);
  line->setObjectName(base + QStringLiteral(".line"));
  texts->addWidget(line);
  if (c.sourcePath)
    texts->addWidget(aiPathLabel(base + QStringLiteral(".path"), aiTruncatePath(QString::fromStdString(*c.sourcePath))));
  // The labels added to the text column get the tile as parent here, when their layout joins the
  // row; the stretch of 1 pushes the switch to the right edge.
  row->addLayout(texts, 1);
  switch_ = new ToggleSwitch;
  switch_->setObjectName(base + QStringLiteral(".switch"));
  switch_->setAccessibleName(QStringLiteral("Back up ") + QString::fromStdString(c.name));
  switch_->setEnabled(c.detected);
  switch_->setOnColour(aiAccent());
  row->addWidget(switch_, 0, Qt::AlignVCenter);
  // Signal to signal: the tile adds no id, so a listener takes it from candidateId().
  connect(switch_, &ToggleSwitch::toggled, this, &AiAssetTile::toggled);
  setAccessibleName(QString::fromStdString(c.name));
}

void AiAssetTile::setOn(bool on) {
  // Without the blocker, setting the switch from code would be relayed as if the user had flipped
  // it.
  QSignalBlocker block(switch_);
  // An undetected candidate stays off even when the owner's settings have it enabled.
  switch_->setChecked(detected_ && on);
}

}  // namespace corvane::ui
