#pragma once
// ServerBackupTab: the Server Backup tab of the Backup page: the heading, the
// four workload cards (Hyper-V, SQL Server, bare-metal recovery, System
// State; "Ready" or why not, each opening its wizard whatever it says) and,
// when there are any, the existing server sets as ServerSetCards. It keeps
// no state: every change of the application state redraws the cards in
// place (a long list gets its cards a batch a turn of the loop, the first
// screenful at once). Backup Now goes through the Backup page's run gate (runSetNow: a
// mirror refused, a running set refused, the encryption gate, runBackup and
// its messages), Cancel through the stop confirmation, Delete through the shared deletion flow, and the log
// through the log opener. A widget the Backup page's tab host
// can hold. Objects "serverBackup", "serverBackup.card.<hyperv|sql|bmr|
// sysstate>", "serverBackup.setsTitle". GUI thread.
#include <QtCore/QDateTime>

#include <functional>
#include <vector>

#include "ui/helpers/run_gate.h"
#include "ui/screens/server_backup/server_wizard_seams.h"
#include "ui/widgets/page.h"

class QLabel;
class QVBoxLayout;

namespace corvane::ui {

class ServerCardGrid;
class ServerSetCard;
class WizardShell;

class ServerBackupTab : public Page {
  Q_OBJECT
 public:
  ServerBackupTab(PageContext& context, ServerWizardSeams ports = machineServerWizardSeams(),
               QWidget* parent = nullptr);
  void sync() override;
  // The clock of the "Last:" texts (tests fix it); empty: the system clock.
  void setClock(std::function<QDateTime()> now) { now_ = std::move(now); }
  // What Backup Now passes before the run starts; empty: gateRunNow (the
  // key check, the locked blocker, the first-encryption prompt).
  void setRunGate(RunNowGate gate) { gate_ = std::move(gate); }
  // Opens the wizard of a workload: "hyperv", "sql", "bmr", "sysstate".
  WizardShell* openWizard(const QString& workload);
  ServerCardGrid* grid() const { return grid_; }
  const std::vector<ServerSetCard*>& setCards() const { return cards_; }

 private:
  void runNow(const std::string& setId);
  void confirmCancel(const std::string& setId);
  void viewLog(const std::string& setId);
  // The name of the device that runs another device's `set`, as the
  // account lists it; empty when not known.
  QString ownerName(const BackupSet& set);

  ServerWizardSeams ports_;
  std::function<QDateTime()> now_;
  RunNowGate gate_;
  ServerCardGrid* grid_;
  QLabel* setsTitle_;
  QWidget* setsHost_;
  QVBoxLayout* setsLayout_;
  std::vector<ServerSetCard*> cards_;
  bool morePending_ = false;  // a later turn builds the cards still missing
};

}  // namespace corvane::ui
