#pragma once
// One existing server backup set on the Server Backup tab: type icon, the
// name (cut with "…"), the stale-VM chip of a Hyper-V set whose machines
// left the host, "Other device" on a set mirrored from another device, the
// summary line, "View diagnostic log" when the last run left one, Delete,
// and Backup Now or, while the set runs here, Cancel; a running card is
// tinted. A mirror's Backup Now is disabled (its sources are on the other
// device). The card only shows; the tab acts on its signals. Objects
// "serverSet.<id>" with ".name", ".stale", ".mirror", ".summary", ".takenOver", ".log",
// ".delete", ".run", ".cancel", ".takeOver" (another device's set only). GUI thread.
#include <QtWidgets/QFrame>

#include "models/backup_set.h"
#include "ui/screens/server_backup/server_tab_rules.h"

class QLabel;
class QPushButton;

namespace corvane::ui {

class Chip;
class ElidedLabel;

class ServerSetCard : public QFrame {
  Q_OBJECT
 public:
  explicit ServerSetCard(QWidget* parent = nullptr);
  // `takenOver`: the line of a set taken over from here (takenOverText), or
  // of a take-over of it here not settled yet.
  void show(const BackupSet& set, bool running, const std::optional<StaleVmInfo>& stale, const QString& summary,
            const std::optional<QString>& takenOver = std::nullopt);
  const std::string& setId() const { return setId_; }
  bool running() const { return running_; }

 signals:
  void runNow();
  void cancelRun();
  void remove();
  void viewLog();
  void takeOver();

 private:
  void restyle();

  std::string setId_;
  bool running_ = false;
  QLabel* icon_;
  QPushButton* takeOver_;
  QString iconName_;
  ElidedLabel* name_;
  Chip* stale_;
  Chip* mirror_;
  QLabel* summary_;
  QLabel* takenOver_;
  QPushButton* log_;
  QPushButton* delete_;
  QPushButton* run_;
  QPushButton* cancel_;
};

}  // namespace corvane::ui
