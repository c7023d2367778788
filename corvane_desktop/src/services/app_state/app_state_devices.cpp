// The account's registered devices: the listing with its loading flag and
// last error, alias changes and the detail of one device. The requests run
// on a worker; the list changes on the loop.
#include <algorithm>

#include "common/errors.h"
#include "services/app_state/app_state.h"
#include "services/app_state/app_state_log.h"

namespace corvane {

// A call made while a listing runs starts no second request. Its done is called at once, before
// the running listing has changed the list, so done means "nothing left to start" here rather than
// "the list is fresh".
void AppState::loadRegisteredDevices(std::function<void()> done) {
  assertOnLoop();
  if (devices_.loading) {
    if (done) done();
    return;
  }
  if (!isLoggedIn()) {
    devices_.list.clear();
    devices_.error.reset();
    notify(StateArea::devices);
    if (done) done();
    return;
  }
  devices_.loading = true;
  devices_.error.reset();
  notify(StateArea::devices);
  // Copied on the loop, so the worker does not read the member api_ from its own thread.
  auto api = api_;
  // The worker fills listed and error, and the loop callback reads them after the worker is done.
  // The shared pointers keep both alive in between.
  auto listed = std::make_shared<std::vector<RegisteredDevice>>();
  auto error = std::make_shared<std::exception_ptr>();
  inBackground(
      [api, listed, error] {
        try {
          if (!api) throw StateError("the account backend is not configured");
          *listed = api->listDevices();
        } catch (...) {
          *error = std::current_exception();
        }
      },
      [this, listed, error, done] {
        // A failure sets the error text and leaves the earlier list in place, so the devices
        // already shown do not vanish.
        if (*error) {
          const std::string text = errorTextOf(*error);
          logAppState("loadRegisteredDevices failed: " + text);
          devices_.error = text;
        } else {
          devices_.list = std::move(*listed);
        }
        // Cleared before notify and done, so that a done which asks for a new listing is not
        // turned away by the check at the top.
        devices_.loading = false;
        notify(StateArea::devices);
        if (done) done();
      });
}

// This leaves the loading flag and devices_.error alone: a failure goes to done and nowhere else.
void AppState::updateDeviceAlias(const std::optional<std::string>& alias, const std::string& deviceId,
                                 std::function<void(std::exception_ptr)> done) {
  assertOnLoop();
  auto api = api_;
  auto reply = std::make_shared<Json>();
  auto error = std::make_shared<std::exception_ptr>();
  inBackground(
      [api, alias, deviceId, reply, error] {
        try {
          if (!api) throw StateError("the account backend is not configured");
          *reply = api->updateDeviceAlias(alias, deviceId);
        } catch (...) {
          *error = std::current_exception();
        }
      },
      [this, reply, error, done] {
        // An empty reply is a success without a change: the list stays, nobody is notified, and
        // done gets a null error.
        if (!*error && !reply->empty()) {
          try {
            // A reply that cannot be read as a device raises here on the loop. The catch below
            // hands that to done, and since the list is assigned only after the copy is finished,
            // it stays whole.
            RegisteredDevice device = RegisteredDevice::fromJson(*reply);
            std::vector<RegisteredDevice> copy = devices_.list;
            // Matched by id: a known device keeps its place in the list, and one not listed yet
            // goes to the end.
            auto same = std::find_if(copy.begin(), copy.end(), [&](const RegisteredDevice& d) { return d.id == device.id; });
            if (same != copy.end()) *same = std::move(device);
            else copy.push_back(std::move(device));
            devices_.list = std::move(copy);
            notify(StateArea::devices);
          } catch (...) {
            *error = std::current_exception();
          }
        }
        if (done) done(*error);
      });
}

// The detail is passed straight to the caller and not kept in the state. After a failed call, done
// gets the error together with the empty object set up here.
void AppState::fetchDeviceDetail(const std::string& deviceId, std::function<void(std::exception_ptr, const Json&)> done) {
  assertOnLoop();
  auto api = api_;
  auto detail = std::make_shared<Json>(Json::object());
  auto error = std::make_shared<std::exception_ptr>();
  inBackground(
      [api, deviceId, detail, error] {
        try {
          if (!api) throw StateError("the account backend is not configured");
          *detail = api->getDeviceDetail(deviceId);
        } catch (...) {
          *error = std::current_exception();
        }
      },
      [detail, error, done] {
        if (done) done(*error, *detail);
      });
}

}  // namespace corvane
