/*
 * Stands in for a web view in tests: each host enters itself in its owner's list of living hosts
 * and leaves it when destroyed, so the owner must outlive its hosts. start() keeps the page's
 * handlers, and the test methods then play page events by calling them. A handler that is not set
 * is skipped.
 */
#include "ui/testkit/fake_web_view_host.h"

#include <algorithm>

namespace corvane::ui::testing {

FakeWebViewHost::FakeWebViewHost(FakeWebViews& owner) : owner_(owner) {
  owner_.live_.push_back(this);
  ++owner_.created_;
}

FakeWebViewHost::~FakeWebViewHost() {
  auto& live = owner_.live_;
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

QWidget* FakeWebViewHost::start(WebViewHandlers handlers) {
  // Raised before the handlers and the view are stored, so after a failed start a finished load or
  // a post reaches nobody.
  if (owner_.startError) throw *owner_.startError;
  handlers_ = std::move(handlers);
  view_ = new QLabel(QStringLiteral("☐  Verify you are human"));
  view_->setObjectName(QStringLiteral("fakeWebView"));
  view_->setStyleSheet(QStringLiteral("QLabel { background: white; border: 1px solid #E4EDF7; border-radius: 6px;"
                                      " padding-left: 16px; font-size: 14px; }"));
  return view_;
}

void FakeWebViewHost::load(const QUrl& url) {
  url_ = url;
  loads.push_back(url);
  // The loaded handler then runs inside load(), before the caller gets control back.
  if (owner_.loadsAtOnce) finishLoad(true);
}

void FakeWebViewHost::reload() {
  ++reloads;
  if (view_) view_->setText(QStringLiteral("☐  Verify you are human"));
  if (owner_.loadsAtOnce) finishLoad(true);
}

void FakeWebViewHost::finishLoad(bool ok) {
  if (handlers_.loaded) handlers_.loaded(ok);
}

void FakeWebViewHost::post(const QString& text) { postFrom(text, url_, true); }

void FakeWebViewHost::postFrom(const QString& text, const QUrl& frameUrl, bool mainFrame) {
  if (handlers_.message) handlers_.message(text, frameUrl, mainFrame);
}

void FakeWebViewHost::pass(const QString& token) {
  if (view_) view_->setText(QStringLiteral("✓  Success!"));
  post(QStringLiteral("{\"type\":\"success\",\"token\":\"%1\"}").arg(token));
}

bool FakeWebViewHost::navigate(const QUrl& url) {
  // Without an allowNavigation handler the move is refused. A refused address goes to the external
  // handler and url_ stays, so post() keeps naming the old page.
  const bool allowed = handlers_.allowNavigation && handlers_.allowNavigation(url);
  if (!allowed && handlers_.external) handlers_.external(url);
  if (allowed) url_ = url;
  return allowed;
}

WebViewFactory FakeWebViews::factory() {
  return [this]() -> std::unique_ptr<WebViewHost> {
    if (noEngine) return nullptr;
    return std::make_unique<FakeWebViewHost>(*this);
  };
}

}  // namespace corvane::ui::testing
