// Shared by the window benchmarks: seams that do nothing, for a window run
// without a notification area or a background task.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "ui/platform/service_control.h"
#include "ui/platform/tray_host.h"

namespace corvane::bench {

// No notification area: the window runs as if the desktop had none.
struct NoTray : ui::TrayHost {
  bool create(const QIcon&, const QString&) override { return false; }
  bool exists() const override { return false; }
  void setIcon(const QIcon&) override {}
  void setToolTip(const QString&) override {}
  void setMenu(const std::vector<ui::TrayMenuItem>&) override {}
  void showMessage(const QString&, const QString&) override {}
  void setOnActivated(std::function<void()>) override {}
  void destroy() override {}
};

// A background task that is not installed; every request succeeds doing nothing.
struct NoTask : ui::ServiceControl {
  ServiceStatus status() override { return {false, "not_installed", std::nullopt}; }
  ServiceResult requestElevatedInstall() override { return ServiceResult::ok(""); }
  ServiceResult requestElevatedUninstall() override { return ServiceResult::ok(""); }
  ServiceResult requestElevatedStart() override { return ServiceResult::ok(""); }
  ServiceResult requestElevatedStop() override { return ServiceResult::ok(""); }
};

}  // namespace corvane::bench
