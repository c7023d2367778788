#pragma once
// Window tests of the device detail page over the real state and the
// account-backend stand-in: devices and their recent jobs are seeded in the
// stand-in's tables, the state lists them, and the page is pushed the way
// the Dashboard pushes it, with a fixed clock for the last-seen rule.
#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QLayout>

#include <string>
#include <vector>

#include "ui/app/page_host.h"
#include "ui/screens/device_detail/device_detail_cards.h"
#include "ui/screens/device_detail/device_detail_screen.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"

// Failures name texts instead of their bytes.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace corvane::ui::testing {

class DeviceDetailTest : public UiTest {
 protected:
  struct SeedDevice {
    std::string id;
    std::string name;
    std::optional<std::string> alias{};
    std::string platform = "windows";
    std::string osVersion = "10.0.22631";
    std::string agentVersion = "1.27.3";
    std::optional<SystemTime> lastSeen{};
    std::string status = "active";
    SystemTime created{};
  };
  struct SeedJob {
    std::string status;
    std::optional<std::string> setName;
    std::optional<std::string> jobType = std::string("file");
    std::string startedAt;
    std::optional<std::int64_t> totalBytes{};
  };

  // The stand-in's row of the fixture's own device, made a Windows PC seen a minute ago.
  void describeThisDevice() {
    server_->query("UPDATE devices SET platform = 'windows', os_version = '10.0.19045', agent_version = '1.27.3', "
                   "last_seen_at = ?, created_at = ? WHERE id = ?",
                   nlohmann::json::array({utcIsoString(now_ - std::chrono::minutes(1)),
                                          "2026-01-12T08:30:05.000Z", deviceId_}));
  }
  void seedDevice(const SeedDevice& d) {
    server_->query(
        "INSERT INTO devices(id, user_id, name, alias, platform, os_version, agent_version, key_hash, last_seen_at, "
        "status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'no-key', ?, ?, ?)",
        nlohmann::json::array({d.id, userId_, d.name, d.alias ? nlohmann::json(*d.alias) : nlohmann::json(nullptr),
                               d.platform, d.osVersion, d.agentVersion,
                               d.lastSeen ? nlohmann::json(utcIsoString(*d.lastSeen)) : nlohmann::json(nullptr),
                               d.status, utcIsoString(d.created)}));
  }
  void seedJob(const std::string& deviceId, const SeedJob& j) {
    server_->query("INSERT INTO jobs(id, user_id, device_id, job_type, status, total_bytes, backup_set_name, "
                   "started_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   nlohmann::json::array({"job-" + std::to_string(++jobSeq_), userId_, deviceId,
                                          j.jobType ? nlohmann::json(*j.jobType) : nlohmann::json(nullptr), j.status,
                                          j.totalBytes ? nlohmann::json(*j.totalBytes) : nlohmann::json(nullptr),
                                          j.setName ? nlohmann::json(*j.setName) : nlohmann::json(nullptr),
                                          j.startedAt}));
  }
  void loadDevices() {
    bool done = false;
    appState().loadRegisteredDevices([&] { done = true; });
    ASSERT_TRUE(pumpUntil([&] { return done; }));
  }
  // Pushes the page; unpumped, so its first load is still under way.
  DeviceDetailScreen* open(const std::string& id) {
    page_ = openDeviceDetail(app().pages(), id, [this] { return now_; });
    return page_;
  }
  std::vector<DeviceJobCard*> jobCards() const {
    std::vector<DeviceJobCard*> shown;
    for (auto* card : page_->findChildren<DeviceJobCard*>()) {
      if (card->isVisibleTo(page_)) shown.push_back(card);
    }
    std::sort(shown.begin(), shown.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
    return shown;
  }
  std::vector<DeviceSetCard*> setCards() const {
    std::vector<DeviceSetCard*> shown;
    for (auto* card : page_->findChildren<DeviceSetCard*>()) {
      if (card->isVisibleTo(page_)) shown.push_back(card);
    }
    std::sort(shown.begin(), shown.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
    return shown;
  }
  template <class W = QWidget>
  W* inPage(const QString& name) const {
    return page_->findChild<W*>(name);
  }
  bool shownInPage(const QString& name) const {
    QWidget* w = inPage(name);
    return w && w->isVisibleTo(page_);
  }
  QString identity(const QString& key) const { return inPage<QLabel>("device.identity." + key)->text(); }
  // The title on the bar of this page's frame (a popped frame may linger until deleted).
  QString appBarTitle() const {
    return page_->parentWidget()->findChild<QLabel*>(QStringLiteral("appBar.title"))->text();
  }
  void shot(const QString& name) {
    shoot(&app().window(), QStringLiteral("device/") + name);
  }

  SystemTime now_ = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  DeviceDetailScreen* page_ = nullptr;
  int jobSeq_ = 0;
};

}  // namespace corvane::ui::testing
