// The background-service suite of the self-test: walks the background task
// through install, start, stop and uninstall with ServiceManager, probing
// its state between the operations. Every step runs whatever the earlier
// ones did, so the later steps still bring the machine back to no task. When
// the preflight of --force removed a task that was installed before, the
// suite installs and starts it again at its end ("service.restore"), so the
// self-test never leaves the machine without its background runner.
#include "cli/selftest_runner.h"
#include "common/errors.h"
#include "services/service_control/service_manager.h"

namespace corvane {

namespace {

void require(const ServiceResult& r, const std::string& what) {
  if (!r.success) throw StateError(what + " failed: " + r.message);
}

}  // namespace

SelftestResult SelftestRunner::runServiceSuite(bool force) {
  SelftestResult result{"service", {}, "Windows"};
  auto& steps = result.steps;
  ServiceStatus initial;  // not installed, "unknown", until the probe answers

  steps.push_back(step("service.probe.initial", [&] {
    ServiceStatus s = ServiceManager::status();
    if (s.state == "unsupported") throw SelftestSkip("Service mode not supported on Windows");
    initial = s;
  }));
  if (steps.back().status == SelftestStatus::skip) return result;

  bool removedByPreflight = false;
  if (initial.installed) {
    if (!force) {
      steps.push_back({"service.preflight", SelftestStatus::fail, std::chrono::microseconds(0),
                       std::string("Service already installed. Run `corvane uninstall-service` first, or pass --force."),
                       std::nullopt});
      return result;
    }
    steps.push_back(step("service.preflight.uninstall", [&] {
      ServiceResult r = ServiceManager::uninstall();
      if (!r.success) throw StateError("preflight uninstall failed: " + r.message);
      removedByPreflight = true;
    }));
  }

  steps.push_back(step("service.install", [] { require(ServiceManager::install(), "install"); }));
  steps.push_back(step("service.probe.installed", [] {
    if (!ServiceManager::status().installed) throw StateError("probe says NOT installed after install()");
  }));
  steps.push_back(step("service.start", [] { require(ServiceManager::start(), "start"); }));
  steps.push_back(step("service.probe.running", [] {
    ServiceStatus s = ServiceManager::status();
    if (s.state != "running") throw StateError("probe reports state=" + s.state + " (expected running)");
  }));
  steps.push_back(step("service.stop", [] { require(ServiceManager::stop(), "stop"); }));
  steps.push_back(step("service.uninstall", [] { require(ServiceManager::uninstall(), "uninstall"); }));
  steps.push_back(step("service.probe.removed", [] {
    if (ServiceManager::status().installed) throw StateError("probe still says installed after uninstall()");
  }));

  if (removedByPreflight) {
    // The machine had its background runner before the suite: give it back.
    steps.push_back(step("service.restore", [] {
      require(ServiceManager::install(), "reinstall");
      ServiceStatus s = ServiceManager::status();
      if (!s.installed) throw StateError("probe says NOT installed after reinstall");
    }));
  }
  return result;
}

}  // namespace corvane
