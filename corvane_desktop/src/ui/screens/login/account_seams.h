#pragma once
// AccountSeams: what the account pages reach the outside world through,
// beyond the page context: the authentication client, the captcha's web
// view, the key service and the clock. Handed down by the root; copied into
// each account page. GUI thread (the client itself is used on workers).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "api/supabase_auth.h"
#include "models/app_settings.h"
#include "ui/captcha/web_view_host.h"

namespace corvane {
class EncryptionKeyService;
}

namespace corvane::ui {

struct AccountSeams {
  // The client for the settings of the moment (the backend's address and
  // public key); raises when the backend is not configured. Empty: every
  // call fails with "Account backend address is not configured".
  std::function<std::shared_ptr<SupabaseAuth>(const AppSettings&)> auth;
  // The captcha's web view; empty or null: this build has no engine.
  WebViewFactory webView;
  // The data key's holder; null: EncryptionKeyService::instance().
  EncryptionKeyService* keys = nullptr;
  // Milliseconds since the epoch; empty: the system clock.
  std::function<std::int64_t()> nowMs;
  // How long a Google sign-in waits for the browser.
  std::chrono::milliseconds googleTimeout = std::chrono::minutes(5);
};

}  // namespace corvane::ui
