#pragma once
// SettingsScreen: the Settings page. Eight sections: Account, Encryption,
// Security, Notifications, Windows Service, Application, Performance and
// Connectivity. Each choice is stored at once through
// AppState::updateSetting; sync() shows the snapshot without writing it back.
// The processor count is asked once, from the injected function (the
// machine's by default). GUI thread.
#include <functional>

#include "ui/widgets/page.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace corvane::ui {

class BackupEncryptionRow;
class InfoTile;
class NotificationEmails;
class ParallelismRow;
class ProgressRing;
class ServiceSection;
class ToggleTile;

class SettingsScreen : public Page {
  Q_OBJECT
 public:
  // `cpuCount`: the number of logical processors (the machine's when empty).
  explicit SettingsScreen(PageContext& context, QWidget* parent = nullptr, std::function<int()> cpuCount = {});
  void sync() override;

 private:
  QWidget* accountSection();
  QWidget* encryptionSection();
  QWidget* securitySection();
  QWidget* notificationsSection();
  QWidget* applicationSection();
  QWidget* performanceSection();
  QWidget* connectivitySection();
  void write(const char* key, const QString& value);
  void syncNow();

  std::function<int()> cpuCount_;
  InfoTile* email_ = nullptr;
  InfoTile* storage_ = nullptr;
  InfoTile* mode_ = nullptr;
  QLabel* modeText_ = nullptr;
  BackupEncryptionRow* keyRow_ = nullptr;
  ToggleTile* notifySuccess_ = nullptr;
  ToggleTile* notifyFailure_ = nullptr;
  ToggleTile* notifyWarning_ = nullptr;
  NotificationEmails* emails_ = nullptr;
  ServiceSection* service_ = nullptr;
  ToggleTile* startOnBoot_ = nullptr;
  ToggleTile* minimizeToTray_ = nullptr;
  ToggleTile* requireLogin_ = nullptr;
  ToggleTile* performance_ = nullptr;
  ParallelismRow* parallelism_ = nullptr;
  QComboBox* interval_ = nullptr;
  InfoTile* lastHeartbeat_ = nullptr;
  QPushButton* syncNow_ = nullptr;
  ProgressRing* syncRing_ = nullptr;
};

}  // namespace corvane::ui
