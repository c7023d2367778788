#pragma once
// AiAssetTile: one candidate of the AI Assets tab: the type's icon in a
// rounded box (accent when detected, grey when not), the name with the
// provider's badge and, when not detected, a grey "not found" badge, the
// line "<size> • <n> item(s)" or "No assets found on this machine.", the
// shortened path in a monospace font, and at the right the switch (off and
// disabled when not detected). Built once per scan result; the switch is
// set in place. Objects "aiAssets.tile.<id>" with ".switch", ".notFound",
// ".line", ".path". GUI thread.
#include <QtWidgets/QFrame>

#include "services/ai_assets/ai_assets_scanner.h"

namespace corvane::ui {

class ToggleSwitch;

class AiAssetTile : public QFrame {
  Q_OBJECT
 public:
  explicit AiAssetTile(const AiAssetCandidate& candidate, QWidget* parent = nullptr);
  const std::string& candidateId() const { return id_; }
  void setOn(bool on);
  ToggleSwitch* toggle() const { return switch_; }

 signals:
  void toggled(bool on);

 private:
  std::string id_;
  bool detected_;
  ToggleSwitch* switch_;
};

}  // namespace corvane::ui
