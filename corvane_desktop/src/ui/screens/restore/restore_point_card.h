#pragma once
// RestorePointCard: one card of the Restore page's Source step, for the
// newest restore point of one backup set on one of its destinations: title
// (set, destination and where it keeps its backups), the badges "Other
// device" and "<N> backups", "Destination: <name>", the "Most Recent
// Backup" line, the type chip and the action button. The button and a click
// anywhere on the card emit opened(); a restore point of another device's
// set on a destination other than the cloud shows the disabled "Restore
// unavailable" instead, and the card then ignores clicks. A point of a
// backup that failed, or dated ahead of this machine's clock, carries the
// tags "Backup failed" and "Dated ahead" and says what they mean under its
// "Most Recent Backup" line (restore_point_marks.h), as restore list marks
// it. Object name "restore.card.<set id>.<destination index>". GUI thread.
#include <QtWidgets/QFrame>

#include <cstdint>

#include "services/catalog/manifest_info.h"

class QLabel;
class QPushButton;

namespace corvane::ui {

class RestorePointCard : public QFrame {
  Q_OBJECT
 public:
  // `backupsOfSet`: restore points of the set over all its destinations.
  RestorePointCard(const ManifestInfo& point, std::int64_t backupsOfSet, QWidget* parent = nullptr);
  bool unavailable() const { return unavailable_; }
  QPushButton* action() const { return action_; }
  // The "Most Recent Backup" line again, once the restore point's counts are
  // known (an older manifest counted after the cards were shown).
  void showCounts(const ManifestInfo& point);

 signals:
  void opened();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString accessibleText(const QString& recent) const;

  bool unavailable_ = false;
  QPushButton* action_ = nullptr;
  QLabel* recent_ = nullptr;
  QString title_;
  QString note_;
};

}  // namespace corvane::ui
