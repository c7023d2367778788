#pragma once
// SourceStep: the Restore page's first step, one card: "Select Backup
// Source" with its refresh button, the restores this window runs, and then
// either a spinner (a listing under way), or the notices (encryption
// locked, what the listing could not read) and one card per set and
// destination, or the empty and locked-only states. It shows what the page
// hands it and asks the page for a listing or an opening by signal.
// GUI thread.
#include <QtWidgets/QFrame>

#include <cstdint>
#include <vector>

#include "services/catalog/manifest_info.h"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace corvane::ui {

struct PageContext;
class RestorePointCard;
class RunningRestores;
class Spinner;
class TintedBox;

class SourceStep : public QFrame {
  Q_OBJECT
 public:
  explicit SourceStep(PageContext& context, QWidget* parent = nullptr);

  void showLoading();
  // The listing's restore points (newest first), how many were locked, and
  // the notice of what it could not read (empty: none).
  void showPoints(const std::vector<ManifestInfo>& points, std::int64_t lockedCount, const QString& gaps);
  void syncRunning();
  std::vector<RestorePointCard*> cards() const { return cards_; }

 signals:
  void refreshRequested();
  // Index into the points last shown.
  void openRequested(std::size_t index);

 private:
  QToolButton* refresh_;
  RunningRestores* running_;
  QWidget* loading_;
  TintedBox* lockNotice_;
  QLabel* lockText_;
  TintedBox* gapsNotice_;
  QLabel* gapsText_;
  QWidget* cardsBox_;
  QVBoxLayout* cardsLayout_;
  QWidget* empty_;
  QWidget* lockedOnly_;
  QLabel* lockedOnlyTitle_;
  std::vector<RestorePointCard*> cards_;
};

}  // namespace corvane::ui
