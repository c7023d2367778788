#pragma once
// SourceStep: the Restore page's first step, one card: "Select Backup
// Source" with its refresh button, the restores this window runs, and then
// either a spinner (a listing under way), or the notices (encryption
// locked, what the listing could not read) and one card per set and
// destination, or the empty and locked-only states. It shows what the page
// hands it and asks the page for a listing or an opening by signal.
// Where the locked backups carry a key setup this machine could import
// (it has none of its own), whichever lock notice shows offers "Import
// Encryption from Source Machine": the key step every restore runs, over
// those fields; once it proceeds, the step asks for a listing again.
// GUI thread.
#include <QtWidgets/QFrame>

#include <cstdint>
#include <optional>
#include <vector>

#include "services/catalog/manifest_info.h"

class QLabel;
class QPushButton;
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
  // the notice of what it could not read (empty: none). `importFields`: the
  // locked backups' key fields (ManifestListResult::lockedImportFields),
  // given only when this machine has no key setup of its own.
  void showPoints(const std::vector<ManifestInfo>& points, std::int64_t lockedCount, const QString& gaps,
                  std::optional<Json> importFields = std::nullopt);
  // The card of the point at `index` (of the points last shown) shows its
  // counts, now known; nothing when no card shows that point.
  void showCounts(std::size_t index, const ManifestInfo& point);
  // Indexes of the points last shown that have a card, in card order.
  const std::vector<std::size_t>& cardIndexes() const { return cardIndexes_; }
  void syncRunning();
  std::vector<RestorePointCard*> cards() const { return cards_; }
  bool importing() const { return importing_; }

 signals:
  void refreshRequested();
  // Index into the points last shown.
  void openRequested(std::size_t index);

 private:
  void placeImport(QVBoxLayout* host);
  void importKeySetup();

  PageContext& context_;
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
  QVBoxLayout* lockedOnlyLayout_;
  QPushButton* import_;
  QVBoxLayout* importHost_ = nullptr;  // the lock notice's layout that holds import_
  std::optional<Json> importFields_;
  bool importing_ = false;
  std::vector<RestorePointCard*> cards_;
  std::vector<std::size_t> cardIndexes_;
};

}  // namespace corvane::ui
