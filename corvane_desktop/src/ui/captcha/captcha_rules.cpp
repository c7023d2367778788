/*
 * Decides how the captcha control reads posted messages, which addresses it accepts and how a
 * failed start is worded. The functions keep no state and do not call each other. Input that
 * cannot be understood gets the negative answer: malformed or ignored for a message, false for an
 * address.
 */
#include "ui/captcha/captcha_rules.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>

namespace corvane::ui {

CaptchaMessage readCaptchaMessage(const QString& text) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  // Valid JSON that is not an object, such as [1], counts as malformed too.
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return {CaptchaMessageKind::malformed, {}};
  const QJsonObject o = doc.object();
  // A missing or non-text type reads as an empty string and falls through to ignored at the end.
  const QString type = o.value(QStringLiteral("type")).toString();
  if (type == QStringLiteral("success")) {
    const QJsonValue token = o.value(QStringLiteral("token"));
    // Token "abc" gives success with abc; token 42 or an empty one falls to the default message,
    // which is ignored.
    if (token.isString() && !token.toString().isEmpty()) return {CaptchaMessageKind::success, token.toString()};
    return {};
  }
  if (type == QStringLiteral("error")) return {CaptchaMessageKind::error, {}};
  if (type == QStringLiteral("expired")) return {CaptchaMessageKind::expired, {}};
  if (type == QStringLiteral("ready")) return {CaptchaMessageKind::ready, {}};
  return {};
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
  if (!a.isValid() || !b.isValid()) return false;
  // An https address without a port equals one with :443 but not one with :8443. Every other
  // scheme gets 80, which matters little across schemes because the schemes must match as well.
  const int defaultA = a.scheme() == QStringLiteral("https") ? 443 : 80;
  const int defaultB = b.scheme() == QStringLiteral("https") ? 443 : 80;
  // The host must not be empty, so two file addresses never share an origin.
  return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(defaultA) == b.port(defaultB) &&
         !a.host().isEmpty();
}

bool isAllowedCaptchaUrl(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  if (url.scheme() == QStringLiteral("https")) return true;
  if (url.scheme() != QStringLiteral("http")) return false;
  if (url.host().compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  const QString host = url.host();
  // QUrl::host() gives an IPv6 address without its brackets.
  if (host == QStringLiteral("::1")) return true;
  // 127.0.0.0/8, written as four decimal octets.
  const QStringList octets = host.split(QLatin1Char('.'));
  if (octets.size() != 4 || octets[0] != QStringLiteral("127")) return false;
  for (const QString& o : octets) {
    bool ok = false;
    const int v = o.toInt(&ok);
    if (!ok || v < 0 || v > 255) return false;
  }
  return true;
}

QUrl captchaPageUrl(const QString& websiteUrl) {
  // Slashes are dropped so the path joins with exactly one. An empty setting leaves a bare path
  // without a host, which isAllowedCaptchaUrl refuses.
  QString base = websiteUrl.trimmed();
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return QUrl(base + QStringLiteral("/en/embed/captcha"));
}

CaptchaInitError humanizeInitError(const QString& text, bool missingRuntime) {
  // Either the flag or the text is enough. The text match is case-sensitive, so "webview2" does
  // not count.
  const bool missing = missingRuntime || text.contains(QStringLiteral("WebView2")) ||
                       text.contains(QStringLiteral("environment_creation_failed"));
  // Other failures keep their raw text and carry no link; the install texts below leave the raw
  // text out.
  if (!missing) return {QStringLiteral("Could not load the security check: ") + text, std::nullopt, std::nullopt};
#ifdef _WIN32
  return {QStringLiteral("Microsoft Edge WebView2 runtime is required for sign-in but is not installed on this "
                         "machine (common on Windows Server 2019). Install the free runtime, then restart Corvane."),
          QStringLiteral("https://developer.microsoft.com/en-us/microsoft-edge/webview2/"),
          QStringLiteral("WebView2 download link")};
#else
  return {QStringLiteral("Qt WebEngine is required for sign-in but is not available on this machine. Install the "
                         "Debian package libqt6webenginewidgets6 (apt install libqt6webenginewidgets6), then restart "
                         "Corvane."),
          QStringLiteral("https://packages.debian.org/bookworm/libqt6webenginewidgets6"),
          QStringLiteral("Qt WebEngine package link")};
#endif
}

}  // namespace corvane::ui
