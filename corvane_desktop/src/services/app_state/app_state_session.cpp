// Sign-in, sign-out, device registration, device-id healing, organisation
// defaults, settings writes and the prompt flags.
#include "api/backend_endpoint.h"
#include "api/reply_body.h"
#include "models/json_reading.h"
#include "net/curl_http_transport.h"
#include "services/app_state/app_state.h"
#include "services/app_state/app_state_log.h"
#include "services/update/update_service.h"

namespace corvane {

namespace {
constexpr const char* kPublicApiKeySetting = "supabase_anon_key";

RestReply curlGet(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers) {
  CurlHttpTransport transport;
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  for (const auto& [k, v] : headers) request.headers.emplace_back(k, v);
  request.timeout = std::chrono::seconds(60);
  request.maxBodyBytes = kAccountReplyCap;
  const HttpResponse response = transport.send(request);
  return RestReply{response.status, std::string(response.body.begin(), response.body.end())};
}
}  // namespace

void AppState::login(const std::string& accessToken, const std::string& userEmail, const std::string& refreshToken,
                     const std::string& accountUserId) {
  assertOnLoop();
  deps_.db.saveSetting("access_token", accessToken);
  deps_.db.saveSetting("refresh_token", refreshToken);
  deps_.db.saveSetting("user_email", userEmail);
  deps_.db.saveSetting("account_user_id", accountUserId);
  signedOutBecause_.reset();
  deviceRecovery_ = {};
  settings_ = settings_.copyWith(
      {.accessToken = accessToken, .refreshToken = refreshToken, .accountUserId = accountUserId, .userEmail = userEmail});
  if (!api_) buildApiClient();
  if (api_) api_->setAuth(accessToken, refreshToken);
  // Signing out emptied the lists in memory, not the machine's sets and
  // history: the pages show them again at once, not after a restart.
  reloadSets();
  reloadJobs();
  notify(StateArea::settings | StateArea::session | StateArea::sets | StateArea::jobs);
  startSessionWork();
}

void AppState::registerDevice(const std::string& deviceId, const std::string& deviceKey) {
  assertOnLoop();
  // The key it replaces stays kept: data stored under it stays readable.
  deps_.db.saveDeviceRegistration(deviceId, deviceKey);
  settings_ = settings_.copyWith({.deviceId = deviceId, .deviceKey = deviceKey});
  if (api_) api_->setDeviceKey(deviceKey);
  // Now that the device is known, a set a sign-in's synchronisation marked
  // as another device's while it was not is this machine's again.
  const bool healed = settleOwnSetsForDevice();
  // The scheduler, the heartbeat and the update checks are running before
  // the pages hear of the device, so a page shows them as they are.
  if (isLoggedIn()) {
    scheduler_->start(timings_.schedulerPeriod);
    startHeartbeat();
    startUpdates();
  }
  notify(healed ? StateArea::settings | StateArea::session | StateArea::sets
                : StateArea::settings | StateArea::session);
  // A sign-in that completes here gets the detection of the server
  // workloads that a start-up with a stored session runs (the pages
  // otherwise say "not detected" until a restart).
  if (isLoggedIn()) detectServerCapabilities();
}

void AppState::logout() {
  assertOnLoop();
  scheduler_->stop();
  stopHeartbeat();
  if (deps_.updates) deps_.updates->stop();
  stopSetSync();
  stopPendingReportRetry();
  deps_.db.clearAuth();
  // The next account's calls go without this device's key until it is
  // registered there: the key would only have them refused.
  if (api_) api_->setDeviceKey(std::nullopt);
  // Only the session goes: the backend and web-site addresses and every
  // preference stay, so the sign-in page can reach the backend again at
  // once. The account's user id stays stored (the next sign-in overwrites
  // it) but no longer speaks for this window.
  settings_ = deps_.db.loadSettings();
  settings_.accountUserId.reset();
  settings_.userName.reset();
  backupSets_.clear();
  ++setsGeneration_;
  recentJobs_.clear();
  notify(StateArea::settings | StateArea::session | StateArea::sets | StateArea::jobs);
}

void AppState::clearAuthExpired() {
  assertOnLoop();
  authExpired_ = false;
  signedOutBecause_.reset();
  notify(StateArea::session);
}

void AppState::signOutBecause(const std::string& why) {
  logAppState("signing out: " + why);
  authExpired_ = true;
  signedOutBecause_ = why;
  try {
    logout();
  } catch (const std::exception& e) {
    logAppState(std::string("sign-out failed: ") + e.what());
  }
}

void AppState::onDeviceNotRegistered(const std::string& refusedKey) {
  // Only the key in use now: a refusal of one that a registration replaced
  // meanwhile says nothing of this device any more.
  if (!isLoggedIn() || deviceRecovery_.running || !settings_.deviceKey || *settings_.deviceKey != refusedKey) return;
  constexpr auto kRetryAfter = std::chrono::minutes(10);
  if (deviceRecovery_.refusedKey == refusedKey && std::chrono::steady_clock::now() - deviceRecovery_.at < kRetryAfter)
    return;  // tried for this key a moment ago and the account could not be asked
  if (deviceRecovery_.reregistered) {
    // Registered anew in this signed-in period and removed again: no second
    // registration behind the user's back.
    signOutBecause(
        "This device was removed from your Corvane account again after it was registered anew. Sign in to register "
        "it again.");
    return;
  }
  logAppState("this device is no longer registered with the account; registering it again");
  deviceRecovery_.running = true;
  deviceRecovery_.refusedKey = refusedKey;
  deviceRecovery_.at = std::chrono::steady_clock::now();
  auto api = api_;
  DeviceRegistration registration = deviceRegistration();
  LocalDb* db = &deps_.db;
  auto reply = std::make_shared<std::optional<Json>>();
  auto refusal = std::make_shared<std::optional<std::string>>();
  inBackground(
      [api, registration, db, reply, refusal]() mutable {
        if (!api) return;
        registration.installationId = db->installation();
        try {
          // Without the refused key, which would have this call refused too.
          *reply = api->registerDeviceAnew(registration);
        } catch (const ServiceUnavailableError& e) {
          // The account could not be asked: the sign-in stays, a later
          // refusal tries again.
          logAppState(std::string("registering this device again failed: ") + e.what());
        } catch (const ApiException& e) {
          if (e.statusCode() >= 500 || e.statusCode() == 408 || e.statusCode() == 429) {
            logAppState(std::string("registering this device again failed: ") + e.what());
          } else {
            *refusal = e.error();
          }
        } catch (const std::exception& e) {
          logAppState(std::string("registering this device again failed: ") + e.what());
        }
      },
      [this, reply, refusal] {
        deviceRecovery_.running = false;
        if (!isLoggedIn()) return;
        if (*refusal) {
          signOutBecause("This device was removed from your Corvane account, and the account refused to register it "
                         "again (" + **refusal + "). Sign in to register it again.");
          return;
        }
        if (!*reply) return;
        const std::optional<std::string> before = settings_.deviceId;
        try {
          storeRegisteredDevice(**reply);
        } catch (const std::exception& e) {
          logAppState(std::string("storing the new registration failed: ") + e.what());
          return;
        }
        if (settings_.deviceId == before && settings_.deviceKey == deviceRecovery_.refusedKey) {
          signOutBecause("This device was removed from your Corvane account and could not be registered again. Sign "
                         "in to register it again.");
          return;
        }
        deviceRecovery_.reregistered = true;
        logAppState("registered again as device " + settings_.deviceId.value_or("?"));
        // The heartbeat speaks for the new device at once.
        startHeartbeat();
      });
}

void AppState::markEncryptionFirstPromptDismissed() {
  assertOnLoop();
  deps_.db.saveSetting("encryption_first_prompt_dismissed", "1");
  settings_ = settings_.copyWith({.encryptionFirstPromptDismissed = true});
  notify(StateArea::settings);
}

void AppState::markServiceInstallPromptDismissed() {
  assertOnLoop();
  deps_.db.saveSetting("service_install_offered", "1");
  settings_ = settings_.copyWith({.serviceInstallOffered = true});
  notify(StateArea::settings);
}

void AppState::updateSetting(const std::string& key, const std::string& value) {
  assertOnLoop();
  deps_.db.saveSetting(key, value);
  settings_ = deps_.db.loadSettings();
  notify(StateArea::settings);
  if (key == "notification_emails") {
    if (settings_.accessToken) {
      syncNotificationEmailsToCloud([](std::exception_ptr e) {
        if (e) logAppState("failed to sync notification emails: " + errorTextOf(e));
      });
    }
  } else if (key == "heartbeat_interval_minutes") {
    // The restart sends one heartbeat at once when it may run.
    startHeartbeat();
  } else if (key == "start_on_boot") {
    // The system's start-up entry is written on a worker (a registry tool);
    // its failure comes back to the loop and is stored for the page.
    AutostartService* autostart = deps_.autostart;
    const bool enable = value == "1";
    auto failure = std::make_shared<std::optional<std::string>>();
    inBackground(
        [autostart, enable, failure] {
          try {
            if (!autostart) throw StateError("no autostart service");
            autostart->setEnabled(enable);
          } catch (const std::exception& e) {
            *failure = e.what();
          }
        },
        [this, failure] {
          if (!*failure) return;
          logAppState("autostart toggle failed: " + **failure);
          try {
            deps_.db.saveSetting("autostart_error", **failure);
            settings_ = deps_.db.loadSettings();
          } catch (const std::exception& e) {
            logAppState(std::string("storing the autostart error failed: ") + e.what());
          }
          notify(StateArea::settings);
        });
  }
}

RestReader AppState::restReader() const { return deps_.restReader ? deps_.restReader : RestReader(curlGet); }

std::vector<std::pair<std::string, std::string>> AppState::tableReadHeaders() {
  return {{"Authorization", "Bearer " + settings_.accessToken.value_or("")},
          {"apikey", deps_.db.getSetting(kPublicApiKeySetting).value_or("")},
          {"Accept", "application/json"}};
}

std::string AppState::restProjectRoot() const {
  const std::string functions = settings_.supabaseUrl.value_or("");
  return BackendEndpoint::projectRootOf(functions);
}

void AppState::ensureRealDeviceId(std::function<void()> done) {
  assertOnLoop();
  if (settings_.deviceId && isValidDeviceId(*settings_.deviceId)) {
    if (done) done();
    return;
  }
  auto api = api_;
  const std::string root = restProjectRoot();
  const auto headers = tableReadHeaders();
  DeviceRegistration registration = deviceRegistration();
  LocalDb* db = &deps_.db;
  RestReader reader = restReader();
  auto adopted = std::make_shared<std::optional<std::string>>();
  auto registered = std::make_shared<std::optional<Json>>();
  inBackground(
      [=]() mutable {
        registration.installationId = db->installation();
        try {
          // Only a device of this installation is this machine: adopting
          // another machine's id (two machines of one name, or of none) would
          // hand it that machine's sets and directives. A device the account
          // lists without an installation id is never adopted: the
          // registration below lets the account decide.
          if (registration.installationId) {
            const RestReply reply = reader(root + "/rest/v1/devices?select=id,name,installation_id", headers);
            if (reply.status == 200) {
              const Json list = Json::parse(reply.body);
              if (list.is_array()) {
                for (const Json& d : list) {
                  if (!d.is_object() || !d.contains("id") || !d["id"].is_string()) continue;
                  if (!d.contains("installation_id") || !d["installation_id"].is_string() ||
                      d["installation_id"].get<std::string>() != *registration.installationId)
                    continue;
                  if (!isValidDeviceId(d["id"].get<std::string>())) continue;
                  *adopted = d["id"].get<std::string>();
                  return;
                }
              }
            }
          }
        } catch (const std::exception& e) {
          logAppState(std::string("failed to fetch devices: ") + e.what());
        }
        if (!api) return;
        try {
          *registered = api->registerDevice(registration);
        } catch (const std::exception& e) {
          logAppState(std::string("registerDevice failed: ") + e.what());
        }
      },
      [this, adopted, registered, done] {
        try {
          if (settings_.deviceId && isValidDeviceId(*settings_.deviceId)) {
            // The sign-in page registered this machine while the lookup ran:
            // its id and key belong together and stay.
            logAppState("device id set meanwhile; healing keeps " + *settings_.deviceId);
          } else if (*adopted) {
            adoptDevice(**adopted);
          } else if (*registered) {
            storeRegisteredDevice(**registered);
          }
        } catch (const std::exception& e) {
          logAppState(std::string("failed to heal device id: ") + e.what());
        }
        if (done) done();
      });
}

void AppState::adoptDevice(const std::string& id) {
  deps_.db.saveSetting("device_id", id);
  settings_ = settings_.copyWith({.deviceId = id});
  const bool healed = settleOwnSetsForDevice();
  notify(healed ? StateArea::settings | StateArea::sets : StateAreas(StateArea::settings));
  logAppState("adopted existing device " + id);
}

void AppState::storeRegisteredDevice(const Json& reply) {
  const Json data = reply.contains("data") && reply["data"].is_object() ? reply["data"] : reply;
  if (!data.contains("device_id") || !data["device_id"].is_string()) return;
  const std::string id = data["device_id"].get<std::string>();
  if (!isValidDeviceId(id)) return;
  std::optional<std::string> key;
  if (data.contains("device_key") && data["device_key"].is_string()) key = data["device_key"].get<std::string>();
  if (key) {
    deps_.db.saveDeviceRegistration(id, *key);
  } else {
    deps_.db.saveSetting("device_id", id);
  }
  settings_ = settings_.copyWith({.deviceId = id, .deviceKey = key});
  if (key && api_) api_->setDeviceKey(key);
  if (data.contains("org_defaults") && data["org_defaults"].is_object()) {
    applyOrgDefaults(data["org_defaults"]);
    settings_ = deps_.db.loadSettings();
  }
  const bool healed = settleOwnSetsForDevice();
  notify(healed ? StateArea::settings | StateArea::sets : StateAreas(StateArea::settings));
  logAppState("registered new device " + id);
}

void AppState::applyOrgDefaults(const Json& defaults) {
  static const std::pair<const char*, const char*> kRows[] = {
      {"heartbeat_interval_minutes", "heartbeat_interval_minutes"},
      {"cdp_interval_minutes", "cdp_interval_minutes"},
      {"default_bandwidth_mbps", "bandwidth_limit_mbps"}};
  for (const auto& [from, to] : kRows) {
    if (!defaults.contains(from) || !defaults[from].is_number()) continue;
    if (deps_.db.getSetting(to)) continue;
    deps_.db.saveSetting(to, std::to_string(static_cast<std::int64_t>(defaults[from].get<double>())));
  }
}

}  // namespace corvane
