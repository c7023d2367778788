#pragma once
// DashboardScreen: the home page. In one scrolling column: the update banner
// (while a release is offered), the title with the heartbeat badge, the
// protection banner, four statistic cards, the active and recent jobs beside
// the backup sets and "This Device", and the account's devices. It keeps no
// data: every part is updated in place from the state at each change (and
// every 30 s, so the ages stay current); rows are pooled and reused, and of
// a long list of sets only the rows near the view exist (spacers stand for
// the rest, so the scroll bar spans every set). Its
// actions are the heartbeat (its outcome told as a message), the device
// list's refresh and a device's detail page. GUI thread.
#include <functional>
#include <vector>

#include "common/time_format.h"
#include "ui/widgets/page.h"

class QFrame;
class QHBoxLayout;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace corvane {
class EncryptionKeyService;
}

namespace corvane::ui {

class ActiveJobCard;
class ActiveRestoreCard;
class BackupSetRow;
class HeartbeatBadge;
class InfoRow;
class JobRow;
class ProtectionBanner;
class RegisteredDevicesSection;
class ScrollFiller;
class StatCard;

class DashboardScreen : public Page {
  Q_OBJECT
 public:
  explicit DashboardScreen(PageContext& context, QWidget* parent = nullptr);
  ~DashboardScreen() override;

  void sync() override;
  // The wall clock of the ages (the system clock unless set).
  void setClock(std::function<SystemTime()> now);
  // The key service the "Encryption" row reads (the context's, else the
  // process's, unless set); read on a worker at the start and every 30 s.
  void setKeyService(EncryptionKeyService* keys);

  ProtectionBanner* protection() const { return protection_; }
  HeartbeatBadge* heartbeat() const { return heartbeat_; }
  RegisteredDevicesSection* devices() const { return devices_; }
  // The shown rows and cards, top to bottom.
  std::vector<ActiveJobCard*> activeJobCards() const;
  std::vector<ActiveRestoreCard*> activeRestoreCards() const;
  std::vector<JobRow*> jobRows() const;
  std::vector<BackupSetRow*> setRows() const;

 private:
  QHBoxLayout* buildHeader();
  QHBoxLayout* buildStats();
  QFrame* buildJobsCard();
  QFrame* buildSetsCard(QScrollArea& scroll);
  void syncStats();
  void syncActive();
  void syncRecent();
  void syncSets();
  void showSetRows(std::size_t first, std::size_t last);
  void syncDevice();
  void refreshEncryption();
  void sendHeartbeat();

  std::function<SystemTime()> now_;
  EncryptionKeyService* keys_ = nullptr;
  HeartbeatBadge* heartbeat_;
  ProtectionBanner* protection_;
  StatCard* setsCard_;
  StatCard* storageCard_;
  StatCard* healthCard_;
  StatCard* dedupCard_;
  QLabel* activeHeading_;
  QVBoxLayout* activeLayout_;
  std::vector<ActiveJobCard*> jobCards_;
  std::vector<ActiveRestoreCard*> restoreCards_;
  QWidget* idle_;
  QLabel* idleDetail_;
  QLabel* noHistory_;
  QVBoxLayout* recentLayout_;
  std::vector<JobRow*> jobRows_;
  QWidget* noSets_;
  QVBoxLayout* setsLayout_;
  std::vector<BackupSetRow*> setRows_;
  ScrollFiller* setsFiller_ = nullptr;
  InfoRow* deviceName_;
  InfoRow* os_;
  InfoRow* encryption_;
  InfoRow* deviceId_;
  RegisteredDevicesSection* devices_;
};

}  // namespace corvane::ui
