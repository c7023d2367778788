#pragma once
// The captcha control's rules a test can read without a widget: what a
// posted message means, whose messages count, which captcha addresses are
// allowed, and how a start failure is told to the user. Pure; any thread.
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <optional>

namespace corvane::ui {

enum class CaptchaMessageKind { success, error, expired, ready, ignored, malformed };
struct CaptchaMessage {
  CaptchaMessageKind kind = CaptchaMessageKind::ignored;
  QString token;  // with success only
};
// A JSON object with "type": "success" with a non-empty text "token",
// "error", "expired", "ready"; other types and a success without a usable
// token are ignored; text that is not a JSON object is malformed.
CaptchaMessage readCaptchaMessage(const QString& text);

// Scheme, host and port alike (the default port filled in).
bool sameOrigin(const QUrl& a, const QUrl& b);
// https, or http on a loopback host (127.0.0.0/8, ::1, localhost).
bool isAllowedCaptchaUrl(const QUrl& url);
// "<website>/en/embed/captcha" (trailing slashes of the base dropped).
QUrl captchaPageUrl(const QString& websiteUrl);

// What a failed start shows: a message, and for a missing engine the address
// to get it from (the banner) and the link's label.
struct CaptchaInitError {
  QString message;
  std::optional<QString> downloadUrl;
  std::optional<QString> linkLabel;
};
// A missing engine (flag, or a text naming "WebView2" or
// "environment_creation_failed") gives the platform's install text; anything
// else "Could not load the security check: <text>".
CaptchaInitError humanizeInitError(const QString& text, bool missingRuntime);

}  // namespace corvane::ui
