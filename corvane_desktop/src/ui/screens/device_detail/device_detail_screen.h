#pragma once
// DeviceDetailScreen: the pushed page about one device of the account: a
// header card (platform icon, display name, "Edit alias", the "This device"
// badge, the hostname/platform, agent and last-seen line), the backup sets
// this device owns, its recent backup runs as the backend reports them, and
// its identity fields. The device record is looked up in the state's list
// of registered devices at every change (a placeholder stands in for an id
// not listed); the page never reloads that list. The app bar's title is the
// display name; its refresh button reloads the detail, disabled with a ring
// while a load runs. A detail loaded earlier stays on screen while a later
// load runs or after it fails. Results of a call reach the page only while
// it lives. GUI thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/json_reading.h"
#include "models/registered_device.h"
#include "ui/widgets/page.h"

class QFrame;
class QLabel;
class QToolButton;
class QVBoxLayout;

namespace corvane::ui {

class DeviceErrorRow;
class DeviceJobCard;
class DeviceSetCard;
class ElidedLabel;
class Chip;
class ProgressRing;

class DeviceDetailScreen : public Page {
  Q_OBJECT
 public:
  // `now` is the wall clock of the last-seen rule and the placeholder
  // (tests fix it); empty: the system clock. Starts the first load.
  DeviceDetailScreen(PageContext& context, std::string deviceId, std::function<SystemTime()> now = {},
                     QWidget* parent = nullptr);

  void sync() override;
  const std::string& deviceId() const { return deviceId_; }
  bool loading() const { return loading_; }
  // The record shown: the listed one, or the placeholder (this machine's own
  // with this machine's system, shownDeviceRecord).
  RegisteredDevice device();
  // Called once the page is closed (its deletion may come later): results
  // of calls still under way are dropped from then on.
  void markClosed() { closed_ = true; }

 private:
  void buildAppBarActions();
  QFrame* buildHeader();
  void addSets(QVBoxLayout* layout);
  void addJobs(QVBoxLayout* layout);
  void addIdentity(QVBoxLayout* layout);
  void refresh();
  void openAliasDialog();
  void saveAlias(const QString& trimmed);
  void drawJobs();
  void drawRefreshButton();
  void drawSets(const RegisteredDevice& device);
  void drawIdentity(const RegisteredDevice& device);

  std::string deviceId_;
  std::function<SystemTime()> now_;
  std::optional<Json> detail_;
  std::optional<QString> error_;
  bool loading_ = true;
  bool closed_ = false;

  QToolButton* refresh_;
  ProgressRing* refreshRing_;
  QLabel* platformIcon_;
  QString platformIconName_;
  ElidedLabel* name_;
  QToolButton* editAlias_;
  Chip* thisDevice_;
  ElidedLabel* headerLine_;
  QVBoxLayout* setsLayout_;
  std::vector<DeviceSetCard*> setCards_;
  QLabel* setsHint_;
  DeviceErrorRow* jobsError_;
  ProgressRing* jobsRing_;
  QVBoxLayout* jobsLayout_;
  std::vector<DeviceJobCard*> jobCards_;
  QLabel* jobsHint_;
  struct IdentityRow {
    QString label;
    QWidget* row;
    QLabel* value;
  };
  std::vector<IdentityRow> identity_;
};

// Pushes the page for `deviceId` through the context's presenter (the
// Dashboard's device list opens it this way; so do tests).
DeviceDetailScreen* openDeviceDetail(PageContext& context, const std::string& deviceId,
                                     std::function<SystemTime()> now = {});

}  // namespace corvane::ui
