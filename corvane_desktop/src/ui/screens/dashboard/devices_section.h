#pragma once
// RegisteredDevicesSection: the Dashboard's "Your Devices" card: the count
// pill, the refresh button (disabled with a ring while a load runs), and one
// of the error row (a failure while the list is empty), a centred ring (the
// first load), "No devices registered yet." or one DeviceRow per device.
// After its first frame, once in its life and only while still shown, it
// asks for the first load when the list is empty and no load runs. A row
// opens the device's detail page (a revoked one too, drawn at 55 %).
// GUI thread.
#include <QtWidgets/QFrame>

#include <functional>
#include <vector>

#include "common/time_format.h"
#include "models/registered_device.h"
#include "ui/widgets/page_context.h"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace corvane::ui {

class Chip;
class ElidedLabel;
class ProgressRing;

class DeviceRow : public QFrame {
  Q_OBJECT
 public:
  explicit DeviceRow(QWidget* parent = nullptr);
  void display(const RegisteredDevice& device, bool thisDevice, SystemTime now,
               std::optional<SystemTime> localLastBackup = std::nullopt);
  const std::string& deviceId() const { return id_; }
  QString nameText() const;
  QString lineText() const;
  QString iconName() const { return iconName_; }
  bool thisDeviceShown() const;
  bool revokedShown() const;
  double opacity() const { return opacity_; }

 signals:
  void activated(const QString& deviceId);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::string id_;
  QString iconName_;
  double opacity_ = 1.0;
  QLabel* icon_;
  ElidedLabel* name_;
  Chip* thisDevice_;
  Chip* revoked_;
  ElidedLabel* line_;
};

class RegisteredDevicesSection : public QFrame {
  Q_OBJECT
 public:
  RegisteredDevicesSection(PageContext& context, std::function<SystemTime()> now, QWidget* parent = nullptr);
  void sync();
  bool askedFirstLoad() const { return askedFirstLoad_; }
  // The rows shown, top to bottom.
  std::vector<DeviceRow*> rows() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void firstLoad();
  void open(const QString& deviceId);

  PageContext& context_;
  std::function<SystemTime()> now_;
  bool askedFirstLoad_ = false;
  bool firstShown_ = false;
  Chip* count_;
  QToolButton* refresh_;
  ProgressRing* refreshRing_;
  QFrame* error_;
  QLabel* errorText_;
  ProgressRing* ring_;
  QLabel* empty_;
  QVBoxLayout* rowsLayout_;
  std::vector<DeviceRow*> rows_;
};

}  // namespace corvane::ui
