// The web site's captcha as the stand-in plays it: the page the sign-in and
// sign-up pages embed (GET /en/embed/captcha, 75 px high), the issuer of its
// tokens (POST /captcha/v1/issue) and the check that password sign-in and
// sign-up make while the captcha switch is on. A token is good once, until
// its lifetime ends; every token presented is recorded (as a prefix of its
// hash, never in clear).
//
// The page talks to its host through window.chrome.webview.postMessage, the
// one channel an embedding view gives it: {"type":"ready"} on load, then
// {"type":"success","token":...} after a check (at once in "auto" mode),
// {"type":"expired"} when the token's lifetime ends, {"type":"error"} in
// "fail" mode, nothing in "never-ready" mode and a text that is not JSON in
// "malformed" mode.

#include <chrono>

#include "account_backend/backend_context.h"
#include "hashing/content_hasher.h"

namespace corvane::standin {

namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* const kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Security check</title>
<style>
html, body { margin: 0; height: 75px; overflow: hidden; background: #fff;
  font: 14px/1.2 "Inter", "Segoe UI", sans-serif; color: #1a1a2e; }
#box { box-sizing: border-box; height: 75px; border: 1px solid #e4edf7; border-radius: 6px;
  display: flex; align-items: center; padding: 0 16px; gap: 12px; }
#check { width: 24px; height: 24px; cursor: pointer; }
#state { flex: 1; }
#brand { color: #87908d; font-size: 11px; }
</style></head>
<body><div id="box">
<input type="checkbox" id="check" aria-label="Verify you are human">
<label id="state" for="check">Verify you are human</label>
<span id="brand">Corvane check</span>
</div>
<script>
(function () {
  var mode = "__MODE__";
  function post(message) {
    if (window.chrome && window.chrome.webview) window.chrome.webview.postMessage(message);
  }
  var box = document.getElementById("check");
  var state = document.getElementById("state");
  function issue() {
    box.disabled = true;
    state.textContent = "Checking…";
    var xhr = new XMLHttpRequest();
    xhr.open("POST", "/captcha/v1/issue");
    xhr.onload = function () {
      var reply = JSON.parse(xhr.responseText);
      state.textContent = "Success!";
      post({ type: "success", token: reply.token });
      setTimeout(function () {
        box.checked = false; box.disabled = false; state.textContent = "Verify you are human";
        post({ type: "expired" });
      }, reply.expires_in * 1000);
    };
    xhr.onerror = function () { post({ type: "error" }); };
    xhr.send("{}");
  }
  if (mode === "never-ready") { state.textContent = "Loading…"; box.disabled = true; return; }
  post({ type: "ready" });
  if (mode === "malformed") { post("not json {"); return; }
  if (mode === "fail") { state.textContent = "Verification failed"; box.disabled = true; post({ type: "error" }); return; }
  box.addEventListener("change", function () { if (box.checked) issue(); });
  if (mode === "auto") { box.checked = true; issue(); }
})();
</script></body></html>
)HTML";

}  // namespace

std::optional<Reply> handleCaptcha(BackendContext& ctx, const std::string& method, const std::string& path) {
  if (method == "GET" && path == "/en/embed/captcha") {
    std::string page = kPage;
    std::string mode;
    {
      std::lock_guard<std::mutex> lock(ctx.mu);
      mode = ctx.captchaMode;
    }
    page.replace(page.find("__MODE__"), 8, mode);
    return Reply{200, page, "text/html; charset=utf-8", {{"Cache-Control", "no-store"}}};
  }
  if (method == "POST" && path == "/captcha/v1/issue") {
    const std::string token = "cvc_" + randomHex(24);
    std::lock_guard<std::mutex> lock(ctx.mu);
    ctx.captchaTokens[sha256Hex(token)] = {nowMs() + ctx.captchaTtlSeconds * 1000, false};
    return Reply::ofJson(200, {{"token", token}, {"expires_in", ctx.captchaTtlSeconds}});
  }
  return std::nullopt;
}

std::optional<std::string> checkCaptchaToken(BackendContext& ctx, const json& body) {
  std::string token;
  if (body.is_object() && body.contains("gotrue_meta_security") && body["gotrue_meta_security"].is_object()) {
    token = textOr(body["gotrue_meta_security"], "captcha_token");
  }
  const std::string id = token.empty() ? "" : sha256Hex(token);
  std::string verdict = "accepted";
  std::optional<std::string> refusal;
  auto it = id.empty() ? ctx.captchaTokens.end() : ctx.captchaTokens.find(id);
  if (token.empty()) {
    verdict = "missing";
    refusal = "captcha verification process failed";
  } else if (it == ctx.captchaTokens.end()) {
    verdict = "unknown";
    refusal = "captcha protection: request disallowed (invalid-input-response)";
  } else if (it->second.used) {
    verdict = "spent";
    refusal = "captcha protection: request disallowed (timeout-or-duplicate)";
  } else if (it->second.expiresAtMs <= nowMs()) {
    verdict = "expired";
    refusal = "captcha protection: request disallowed (timeout-or-duplicate)";
  } else {
    it->second.used = true;
  }
  ctx.captchaPresented.push_back({{"token_id", id.substr(0, 12)}, {"verdict", verdict}});
  if (!ctx.captchaRequired) return std::nullopt;
  return refusal;
}

}  // namespace corvane::standin
