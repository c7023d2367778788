/*
 * Keeps the program's shared state on one event loop thread: the listeners, the lists of recent
 * jobs and backup sets, the orchestrators that run backups, and the scheduler. Slow work goes to
 * the executor and returns through the loop, and notify tells listeners which areas changed.
 * Callbacks that may run late hold a weak pointer to alive_ and do nothing once it is gone. The
 * free functions describe the machine, and deviceRegistration combines them with values supplied
 * by the host. The orchestrator is built on first use.
 */
#include "services/app_state/app_state.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "common/errors.h"
#include "common/visible_text.h"
#include "services/app_state/app_state_log.h"
#include "services/orchestration/run_lease.h"
#include "services/sync/account_set_row.h"
#include "services/sync/set_take_over.h"
#include "services/sync/take_over_journal.h"

namespace corvane {

namespace {
// The agent's version as registrations report it (without a leading "v").
constexpr const char* kRegisteredAgentVersion = "1.27.3";
}  // namespace

std::string powerActionName(PowerAction action) {
  switch (action) {
    case PowerAction::none: return "none";
    case PowerAction::logoff: return "logoff";
    case PowerAction::restart: return "restart";
    case PowerAction::shutdown: return "shutdown";
    case PowerAction::standby: return "standby";
    case PowerAction::hibernate: return "hibernate";
  }
  // The switch has no default, so a compiler with enum warnings on reports an action left out; a
  // value outside the enum ends here.
  return "none";
}

std::string machineDeviceName() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* v = std::getenv(name);
    // A variable that is set but empty is passed over like an absent one.
    if (v && *v) return v;
  }
  char host[256] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so the name is
  // terminated even when it was cut short.
  if (::gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') return host;
  return "Unknown Device";
}

std::string machinePlatform() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "mac";
#else
  return "linux";
#endif
}

namespace {

// The value of `key` in os-release text, without its quotes; empty when absent.
std::string osReleaseValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The match starts at the beginning of the line and includes the equals sign, so NAME does not
    // pick up PRETTY_NAME=, nor VERSION pick up VERSION_ID=.
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    // At least two characters are needed, or a lone quote would count as both the opening and the
    // closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return "";
}

}  // namespace

// Builds "<system> (<kernel> <release>)" from whatever is known. NAME="Example", VERSION="12",
// kernel "Linux" and release "6.1.0" give "Example 12 (Linux 6.1.0)". PRETTY_NAME, when present,
// is used in place of NAME and VERSION; with no system name the kernel part stands alone, without
// brackets.
std::string osVersionTextOf(const std::string& osRelease, const std::string& kernel, const std::string& release) {
  std::string system = osReleaseValue(osRelease, "PRETTY_NAME");
  if (system.empty()) {
    system = osReleaseValue(osRelease, "NAME");
    const std::string version = osReleaseValue(osRelease, "VERSION");
    if (!system.empty() && !version.empty()) system += " " + version;
  }
  std::string kernelText = kernel;
  if (!release.empty()) kernelText += (kernelText.empty() ? "" : " ") + release;
  if (system.empty()) return kernelText;
  return kernelText.empty() ? system : system + " (" + kernelText + ")";
}

std::string machineOsVersionText() {
  std::string osRelease;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    // The second path is tried only when the first cannot be opened.
    if (!in) continue;
    osRelease.assign(std::istreambuf_iterator<char>(in), {});
    break;
  }
  struct utsname u {};
  if (::uname(&u) != 0) return osVersionTextOf(osRelease, "", "");
  return osVersionTextOf(osRelease, u.sysname, u.release);
}

void logAppState(const std::string& line) { std::cerr << "AppState: " << oneLineText(line) << "\n"; }

std::string errorTextOf(std::exception_ptr e) {
  try {
    // Rethrowing is how the type behind an exception_ptr is reached. A null pointer, or an
    // exception not derived from std::exception, ends as "unknown error".
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown error";
}

AppState::AppState(AppStateDeps deps, AppStateTimings timings)
    : deps_(std::move(deps)),
      timings_(timings),
      restores_(deps_.loop, deps_.clock, deps_.executor,
                RestoreOrchestratorSeams{
                    .notify = [this](const std::string& title,
                                     const std::string& body) { showNotification(title, body); },
                    .changed = [this] { notify(StateArea::restores); }}) {
  notificationQueue_ = runtime::SerialWork::create(deps_.executor);
  // The pid must be settled before the scheduler is made, because it goes into the scheduler's
  // "gui-<pid>" name; buildOrchestrator forms its lease owner from the same pid.
  if (deps_.host.pid == 0) deps_.host.pid = static_cast<long>(::getpid());
  scheduler_ = std::make_unique<SchedulerService>(deps_.loop, deps_.clock, deps_.executor, deps_.db, *this,
                                                  "gui-" + std::to_string(deps_.host.pid));
}

AppState::~AppState() {
  *alive_ = false;
  for (auto* t : {&heartbeatTimer_, &pollTimer_, &setSyncTimer_, &reportRetryTimer_}) t->cancel();
  // The scheduler was given this object and references into deps_, so it goes first, while the
  // other members still exist.
  scheduler_.reset();
}

void AppState::assertOnLoop() const {
  const auto self = std::this_thread::get_id();
  // The first caller fixes which thread counts as the loop's, so the first use must come from the
  // loop itself.
  if (!loopThread_) loopThread_ = self;
  if (*loopThread_ != self) throw StateError("AppState is used from a thread other than its event loop");
}

int AppState::addListener(Listener listener) {
  // The wrapper drops the areas, so a listener of this kind runs at every notification, whatever
  // changed.
  return addListener(AreaListener([listener = std::move(listener)](StateAreas) { listener(); }));
}

int AppState::addListener(AreaListener listener) {
  assertOnLoop();
  listeners_[++nextListener_] = std::move(listener);
  return nextListener_;
}

void AppState::removeListener(int id) {
  assertOnLoop();
  listeners_.erase(id);
}

void AppState::notify(StateAreas areas) {
  if (disposed_) return;
  // A listener may remove itself (or another) while it runs.
  const auto copy = listeners_;
  for (const auto& [id, fn] : copy) {
    // A listener removed earlier in this round is no longer called, though the copy still holds
    // it. One added during the round is first called at the next notification.
    if (!listeners_.count(id)) continue;
    // Caught per listener, so that one failure does not keep the later ones from hearing of the
    // change.
    try {
      fn(areas);
    } catch (const std::exception& e) {
      logAppState(std::string("listener failed: ") + e.what());
    }
  }
}

void AppState::inBackground(std::function<void()> work, std::function<void()> then) {
  std::weak_ptr<bool> alive = alive_;
  // Taken out here so that the task reaches the loop without going through this object, which may
  // be gone by then. The loop itself must outlive the task.
  runtime::EventLoop& loop = deps_.loop;
  deps_.executor.runBlocking([work = std::move(work), then = std::move(then), alive, &loop] {
    try {
      work();
    } catch (const std::exception& e) {
      // A failure is only logged, and then still runs afterwards. It cannot assume that the work
      // succeeded, so the work has to leave its own result or error where then can see it.
      logAppState(std::string("background work failed: ") + e.what());
    }
    if (!then) return;
    if (!alive.lock()) return;
    loop.post([then, alive] {
      // Checked again on the loop, because the state may be destroyed between the post and this
      // call.
      if (alive.lock()) then();
    });
  });
}

bool AppState::backupNoticeWanted(RunNotice notice) const {
  // "Backup success notifications" and "Backup failure alerts" of the
  // Settings page; a start is always told.
  switch (notice) {
    case RunNotice::started: return true;
    case RunNotice::succeeded: return settings_.notifyOnSuccess;
    case RunNotice::failed: return settings_.notifyOnFailure;
  }
  return true;
}

void AppState::showNotification(const std::string& title, const std::string& body) {
  // The sink may start a process or talk to the desktop: never on the loop.
  // The queue keeps the order the user is told things in. A disposed state
  // hands nothing more to the executor, which may be going away with it.
  if (disposed_) return;
  // The task captures the service and not this object, so a notification still queued does not
  // touch the state. The service must outlive the queued work.
  NotificationsService* service = &deps_.notifications;
  notificationQueue_->post([service, title, body] { service->show(title, body); });
}

void AppState::buildOrchestrator() {
  // Orchestrators with no run left are dropped; one still running keeps its client.
  std::vector<OrchestratorSlot> keep;
  for (auto& slot : orchestrators_)
    if (slot.orchestrator->runningCount() > 0) keep.push_back(std::move(slot));
  orchestrators_ = std::move(keep);

  OrchestratorOptions options;
  options.leaseOwner = "gui-" + std::to_string(deps_.host.pid);
  options.buildBackend = deps_.buildBackend;
  // The slot keeps the client alive as long as the orchestrator.
  options.accountOwner = accountOwnerLookThrough(api_.get());
  OrchestratorSeams hooks;
  std::weak_ptr<bool> alive = alive_;
  hooks.notify = [this, alive](RunNotice notice, const std::string& title, const std::string& body) {
    if (alive.lock() && backupNoticeWanted(notice)) showNotification(title, body);
  };
  hooks.changed = [this, alive] {
    if (alive.lock()) notify(StateArea::jobs | StateArea::progress);
  };
  // The run's final row and its set's last run are written: the lists show
  // them before the report goes out (which may wait on the network).
  hooks.finalRowWritten = [this, alive](const BackupJob&) {
    if (!alive.lock()) return;
    // Failures in both reloads are caught and logged, so the notification below goes out even when
    // the database could not be read.
    reloadJobsQuietly();
    try {
      reloadSets();
    } catch (const std::exception& e) {
      logAppState(std::string("reloading sets failed: ") + e.what());
    }
    notify(StateArea::jobs | StateArea::progress | StateArea::sets);
  };
  hooks.priorityScope = [this](const std::function<void()>& run) {
    // The setting is read at each call, so a changed mode applies from the next call on without
    // building a new orchestrator.
    if (settings_.backupPerformanceMode == "performance" || !deps_.priorityScope) {
      run();
      return;
    }
    deps_.priorityScope(run);
  };
  hooks.runEnded = [this, alive](const RunOutcome& outcome) {
    if (alive.lock()) runEnded(outcome);
  };
  OrchestratorSlot slot;
  slot.api = api_;
  slot.orchestrator = std::make_unique<BackupOrchestrator>(deps_.loop, deps_.clock, deps_.executor, deps_.db,
                                                           deps_.runners, api_.get(), options, hooks);
  // Appended last: orchestrator() takes the back of the list, so new runs go to this one while the
  // older ones finish theirs.
  orchestrators_.push_back(std::move(slot));
}

BackupOrchestrator& AppState::orchestrator() {
  if (orchestrators_.empty()) buildOrchestrator();
  return *orchestrators_.back().orchestrator;
}

// The assignment happens after the query has returned, so when the database raises, the previous
// rows stay. reloadJobsQuietly relies on this to keep showing the old list.
void AppState::reloadJobs() { recentJobs_ = deps_.db.getBackupJobs(50); }

void AppState::reloadJobsQuietly() {
  try {
    reloadJobs();
  } catch (const std::exception& e) {
    logAppState(std::string("reloading jobs failed: ") + e.what());
  }
}

void AppState::reloadSets() {
  backupSets_ = deps_.db.getBackupSets();
  // Rebuilt from the database each time, so a take-over that has settled since the last reload
  // drops out.
  unsettledTakeOvers_.clear();
  for (const PendingTakeOver& pending : pendingTakeOvers(deps_.db)) unsettledTakeOvers_.insert(pending.setId);
  // Raised only when both reads above succeeded; an exception from either leaves it as it was.
  ++setsGeneration_;
}

std::optional<std::string> AppState::unsettledTakeOverOf(const std::string& setId) const {
  if (!unsettledTakeOvers_.count(setId)) return std::nullopt;
  return unsettledTakeOverText();
}

bool AppState::reownOwnSets() {
  // Without a device id there is no owner to record.
  if (!settings_.deviceId || settings_.deviceId->empty()) return false;
  try {
    const int reowned = deps_.db.reownSetsMadeHere(*settings_.deviceId);
    // No changed rows gives false, as a failure does, which spares settleOwnSetsForDevice a
    // needless reload and synchronisation.
    if (reowned == 0) return false;
    logAppState(std::to_string(reowned) + " set(s) made here recorded as this device's (" + *settings_.deviceId + ")");
    return true;
  } catch (const std::exception& e) {
    logAppState(std::string("recording this device as owner of the sets made here failed: ") + e.what());
    return false;
  }
}

bool AppState::settleOwnSetsForDevice() {
  if (!reownOwnSets()) return false;
  // The reload brings the new owners into backupSets_ before a synchronisation is asked for.
  reloadSets();
  if (setSyncInProgress_) {
    // The running synchronisation read the sets before they had an owner.
    setSyncAgain_ = true;
  } else {
    triggerSyncIfSignedIn();
  }
  return true;
}

std::string AppState::deviceName() const {
  // A name supplied by the host comes before the one read from the machine; osVersionText follows
  // the same rule.
  return deps_.host.deviceName.empty() ? machineDeviceName() : deps_.host.deviceName;
}

std::string AppState::osVersionText() const {
  return deps_.host.osVersionText.empty() ? machineOsVersionText() : deps_.host.osVersionText;
}

std::string AppState::osVersion() const { return "windows " + osVersionText(); }

DeviceRegistration AppState::deviceRegistration() const {
  return DeviceRegistration{
      .name = deviceName(), .osVersion = osVersionText(), .agentVersion = kRegisteredAgentVersion, .platform = machinePlatform()};
}

bool AppState::isValidDeviceId(const std::string& id) {
  // The accepted form is 8-4-4-4-12: 32 hex digits and 4 dashes make 36 characters, with the
  // dashes at 8, 13, 18 and 23. Both letter cases pass, and the UUID version digit is not looked
  // at.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace corvane
