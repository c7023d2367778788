// The heartbeat and the backend's directives, the server capabilities, the
// branding and the recipients of notification e-mails.
#include <atomic>

#include "common/errors.h"
#include "services/app_state/app_state.h"
#include "services/app_state/app_state_log.h"
#include "services/app_state/heartbeat.h"
#include "services/sync/heartbeat_interval.h"
#include "services/sync/notification_recipient_sync.h"

namespace corvane {

// ---- Heartbeat

bool AppState::heartbeatMayRun() const {
  // Asked again on each send as well as at the start, because a sign-out or a changed device id
  // can come while the timer is running.
  return isLoggedIn() && settings_.deviceId && isValidDeviceId(*settings_.deviceId);
}

// Stopping first makes a repeated call replace the timer instead of adding a second one, and lets
// it take up a changed interval. When the heartbeat may not run, the old timer stays cancelled.
void AppState::startHeartbeat() {
  stopHeartbeat();
  if (!heartbeatMayRun()) return;
  const std::chrono::minutes period = heartbeatInterval(settings_.heartbeatIntervalMinutes);
  // The first heartbeat goes out now; the timer's first one comes a full period later.
  sendHeartbeat({});
  // The timer callback holds a bare this, so it checks the weak pointer first and does nothing
  // once alive_ has been released.
  std::weak_ptr<bool> alive = alive_;
  heartbeatTimer_ = deps_.loop.runEvery(period, [this, alive] {
    if (alive.lock()) sendHeartbeat({});
  });
}

void AppState::stopHeartbeat() {
  // Ends the timer only. A heartbeat already on the worker runs on and reports as usual.
  heartbeatTimer_.cancel();
  heartbeatTimer_ = {};
}

void AppState::sendHeartbeatNow(std::function<void(const HeartbeatAttempt&)> done) {
  assertOnLoop();
  sendHeartbeat(std::move(done));
}

void AppState::sendHeartbeat(std::function<void(const HeartbeatAttempt&)> done) {
  // One heartbeat at a time, whether it comes from the timer or from sendHeartbeatNow.
  if (!heartbeatMayRun() || heartbeatInFlight_ || !api_) {
    using Outcome = HeartbeatAttempt::Outcome;
    // done is called at once, within the call. A heartbeat in flight is named first, so
    // alreadyRunning wins even after a sign-out, and a missing api_ is reported as notRegistered
    // too.
    if (done) done({heartbeatInFlight_ ? Outcome::alreadyRunning : Outcome::notRegistered, {}});
    return;
  }
  // Set on the loop before the work is handed over, so a timer tick that comes in the meantime is
  // turned away.
  heartbeatInFlight_ = true;
  notify(StateArea::heartbeat);

  // The worker gets copies of the settings as they are now and does not read settings_ itself. The
  // database and the clock are passed as pointers and must outlive the work.
  HeartbeatRequest request;
  request.api = api_;
  request.db = &deps_.db;
  request.results = directiveResults_;
  request.deviceId = *settings_.deviceId;
  request.deviceKeyText = settings_.deviceKey;
  request.storageUsedBytes = settings_.storageUsedBytes;
  request.storageLimitBytes = settings_.storageLimitBytes;
  const runtime::Clock* clock = &deps_.clock;
  request.processorOptions.clock = [clock] { return clock->now(); };
  request.processorOptions.notifications = &deps_.notifications;
  request.processorOptions.transport = deps_.vaultTransport;

  auto outcome = std::make_shared<HeartbeatOutcome>();
  inBackground([request, outcome] { *outcome = runHeartbeat(request); },
               [this, outcome, done] {
                 StateAreas areas = StateArea::heartbeat;
                 // Answer and error are looked at separately, so a heartbeat that was answered
                 // counts as such even when it also brought an error to log.
                 if (outcome->answered) lastHeartbeatAt_ = deps_.clock.now();
                 if (outcome->error) logAppState("heartbeat failed: " + *outcome->error);
                 // A sign-out while the heartbeat ran keeps the emptied snapshot and sets.
                 if (isLoggedIn()) {
                   try {
                     if (outcome->storageChanged) {
                       // The worker reports the change through the outcome, and the snapshot is
                       // read anew from the database here on the loop, where settings_ may be
                       // changed.
                       settings_ = deps_.db.loadSettings();
                       areas |= StateArea::settings;
                     }
                     if (outcome->setsChanged) {
                       reloadSets();
                       areas |= StateArea::sets;
                     }
                   } catch (const std::exception& e) {
                     // A failed reload is logged and goes no further: the flag below is still
                     // cleared, and an answered heartbeat is still reported as answered.
                     logAppState(std::string("reloading after the heartbeat failed: ") + e.what());
                   }
                 }
                 // Stands outside the sign-in check, since a flag left set after a sign-out would
                 // block later heartbeats. It is cleared before notify and done, so either may
                 // send the next one.
                 heartbeatInFlight_ = false;
                 notify(areas);
                 if (!done) return;
                 using Outcome = HeartbeatAttempt::Outcome;
                 if (outcome->answered) done({Outcome::answered, {}});
                 else done({Outcome::failed, outcome->error.value_or("the backend did not answer")});
               });
}

// ---- Server capabilities

void AppState::detectServerCapabilities(std::function<void()> done) {
  assertOnLoop();
  // A probe given in deps_ takes the place of the host's own.
  ServerCapabilityProbe* probe = deps_.capabilities ? deps_.capabilities : &hostServerCapabilityProbe();
  struct Detection {
    // left is changed only by finish on the loop and can be a plain int. The found flags are
    // written by the background tests, hence atomic, and start as false, which is what a test that
    // raises leaves behind.
    int left = 4;
    std::atomic<bool> found[4]{};
  };
  auto detection = std::make_shared<Detection>();
  std::weak_ptr<bool> alive = alive_;
  auto finish = [this, probe, detection, done, alive] {
    // Called once per test: left goes 3, 2, 1 and returns, and the fourth call reaches 0 and goes
    // on. The four statuses therefore change together, whichever test ends last.
    if (--detection->left > 0) return;
    hypervStatus_ = detection->found[0] ? HypervStatus::available : HypervStatus::notDetected;
    sqlServerStatus_ = detection->found[1] ? SqlServerStatus::available : SqlServerStatus::notDetected;
    systemStateStatus_ = detection->found[2] ? SystemStateStatus::available : SystemStateStatus::notDetected;
    bmrStatus_ = detection->found[3] ? BmrStatus::available : BmrStatus::notDetected;
    // Kept as a function because it runs at one of two moments: right away without Hyper-V, or
    // after the machines are listed. Either way there is one notification and one call of done.
    auto report = [this, done] {
      auto name = [](bool available) { return available ? "available" : "notDetected"; };
      logAppState(std::string("server capabilities \u2014 hyperv=") + name(hypervStatus_ == HypervStatus::available) +
                  " sql=" + name(sqlServerStatus_ == SqlServerStatus::available) +
                  " sysstate=" + name(systemStateStatus_ == SystemStateStatus::available) +
                  " bmr=" + name(bmrStatus_ == BmrStatus::available));
      notify(StateArea::capabilities);
      if (done) done();
    };
    if (hypervStatus_ != HypervStatus::available) {
      report();
      return;
    }
    auto vms = std::make_shared<std::optional<std::vector<HypervVmInfo>>>();
    inBackground(
        [probe, vms] {
          *vms = probe->enumerateVMs();
          // Comes after the listing has been stored, so a failure here does not lose the machines
          // already found.
          probe->cleanupOrphanedCheckpoints();
        },
        [this, vms, report] {
          // Without a result the earlier list stays. An empty list is a result and does replace
          // it.
          if (*vms) hypervVMs_ = **vms;
          report();
        });
  };
  using Test = bool (ServerCapabilityProbe::*)();
  // The order is tied to the indexes that finish reads: 0 Hyper-V, 1 SQL Server, 2 system state, 3
  // BMR. Moving an entry here means changing the index there.
  const Test tests[4] = {&ServerCapabilityProbe::hypervInstalled, &ServerCapabilityProbe::sqlServerInstalled,
                         &ServerCapabilityProbe::systemStateAvailable, &ServerCapabilityProbe::bmrAvailable};
  for (int i = 0; i < 4; ++i) {
    // Copied into the task along with i, because the loop has moved on by the time the test runs.
    const Test test = tests[i];
    // A test that raises reports "not detected" (inBackground logs it).
    inBackground([probe, detection, test, i] { detection->found[i] = (probe->*test)(); }, finish);
  }
}

// Lists the machines again without repeating the four tests, unless the last status was
// notDetected.
void AppState::refreshHypervVMs(std::function<void()> done) {
  assertOnLoop();
  if (hypervStatus_ == HypervStatus::notDetected) {
    // Not detected (yet): detect every workload again, which lists the
    // machines when Hyper-V is there now.
    detectServerCapabilities(std::move(done));
    return;
  }
  ServerCapabilityProbe* probe = deps_.capabilities ? deps_.capabilities : &hostServerCapabilityProbe();
  auto vms = std::make_shared<std::optional<std::vector<HypervVmInfo>>>();
  inBackground([probe, vms] { *vms = probe->enumerateVMs(); },
               [this, vms, done] {
                 if (*vms) hypervVMs_ = **vms;
                 // Sent even when the listing failed and the old machines stayed, so a view that
                 // waits for the refresh hears of its end.
                 notify(StateArea::capabilities);
                 if (done) done();
               });
}

// ---- Branding

void AppState::refreshBranding(std::function<void()> done) {
  assertOnLoop();
  // The reader, address and headers are put together on the loop; the worker uses only these
  // copies.
  RestReader reader = restReader();
  const std::string url = restProjectRoot() + "/rest/v1/profiles?select=brand_company_name,logo_url";
  const auto headers = tableReadHeaders();
  struct Branding {
    bool found = false;
    std::optional<std::string> company, logo;
  };
  auto branding = std::make_shared<Branding>();
  inBackground(
      [reader, url, headers, branding] {
        // Every failure keeps the old branding, without a line.
        try {
          const RestReply reply = reader(url, headers);
          // Returning early leaves found false, and the loop callback then changes nothing and
          // just calls done.
          if (reply.status != 200) return;
          // With false as the last argument a malformed body gives a discarded value instead of an
          // exception, which the next line checks.
          const Json rows = Json::parse(reply.body, nullptr, false);
          if (rows.is_discarded() || !rows.is_array() || rows.empty() || !rows[0].is_object()) return;
          const Json& row = rows[0];
          // A null, missing or non-text field leaves its optional empty, so that setting is not
          // written below. The row still counts as found, even with neither field.
          if (row.contains("brand_company_name") && row["brand_company_name"].is_string())
            branding->company = row["brand_company_name"].get<std::string>();
          if (row.contains("logo_url") && row["logo_url"].is_string()) branding->logo = row["logo_url"].get<std::string>();
          branding->found = true;
        } catch (...) {
        }
      },
      [this, branding, done] {
        if (branding->found) {
          try {
            // Stored before the snapshot changes: if saving raises, settings_ keeps its old
            // values, no notification goes out, and done is still called.
            if (branding->company) deps_.db.saveSetting("brand_company_name", *branding->company);
            if (branding->logo) deps_.db.saveSetting("logo_url", *branding->logo);
            settings_ = settings_.copyWith({.brandCompanyName = branding->company, .logoUrl = branding->logo});
            notify(StateArea::settings);
          } catch (...) {
          }
        }
        if (done) done();
      });
}

// ---- Recipients of notification e-mails

void AppState::syncNotificationEmailsToCloud(std::function<void(std::exception_ptr)> done) {
  assertOnLoop();
  auto api = api_;
  LocalDb* db = &deps_.db;
  // The account and the addresses are copied on the loop, so an edit made during the sync does not
  // alter the list the worker is going through.
  const std::optional<std::string> account = settings_.accountUserId;
  const std::vector<std::string> emails = settings_.notificationEmails;
  auto failure = std::make_shared<std::exception_ptr>();
  inBackground(
      [api, db, account, emails, failure] {
        try {
          if (!api) throw StateError("the account backend is not configured");
          // An absent and an empty account id are refused alike, before the sync starts. The
          // caller gets this as the error in done.
          if (!account || account->empty()) throw StateError("not signed in (no accountUserId)");
          // Lines of its own for a failed listing, add or delete.
          NotificationRecipientSync(*api, *db).sync(*account, emails);
        } catch (...) {
          *failure = std::current_exception();
        }
      },
      [failure, done] {
        // A null pointer tells the caller that sync returned without raising.
        if (done) done(*failure);
      });
}

}  // namespace corvane
