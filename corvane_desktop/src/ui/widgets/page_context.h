#pragma once
// PageContext: what every page of the window reaches the world through,
// handed down by the root: the bridge (the state, call(), the timers) and
// the seams (presenter, URL opener, clipboard, background-task control).
// Lives as long as the root; GUI thread.
#include <functional>

#include "ui/bridge/app_state_bridge.h"
#include "ui/platform/clipboard.h"
#include "ui/platform/presenter.h"
#include "ui/platform/service_control.h"
#include "ui/platform/url_opener.h"

namespace corvane::ui {

struct EncryptionSeams;

struct PageContext {
  AppStateBridge& bridge;
  Presenter& presenter;
  UrlOpener& urls;
  Clipboard& clipboard;
  ServiceControl& service;
  // The window's quit sequence (lock the key, remove the tray icon, end the
  // process normally); empty where no window owns the pages.
  std::function<void()> quit{};
  // The key, rotation and audit services of the encryption pages; null: the
  // process-wide ones (ui/widgets/encryption_seams.h).
  const EncryptionSeams* encryption = nullptr;
};

}  // namespace corvane::ui
