// The captcha's address rules, by table.
#include <gtest/gtest.h>

#include "ui/captcha/captcha_rules.h"

namespace corvane::ui {
namespace {

TEST(CaptchaAddresses, OnlyHttpsOrLoopbackHttpIsAllowed) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://www.corvane.example/en/embed/captcha", true},
      {"http://127.0.0.1:8123/en/embed/captcha", true},
      {"http://127.9.0.1/x", true},
      {"http://localhost:9/x", true},
      {"http://[::1]:9/x", true},
      {"http://www.corvane.example/en/embed/captcha", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://128.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAllowedCaptchaUrl(QUrl(QString::fromUtf8(c.url))), c.allowed) << c.url;
}

TEST(CaptchaAddresses, SameOriginComparesSchemeHostAndPort) {
  const QUrl site(QStringLiteral("https://www.corvane.example/en/embed/captcha"));
  // An upper-case host and a spelled-out 443, the default port of https, still give the same
  // origin; path and query are not compared.
  EXPECT_TRUE(sameOrigin(QUrl(QStringLiteral("https://WWW.corvane.example:443/other?x=1")), site));
  EXPECT_FALSE(sameOrigin(QUrl(QStringLiteral("http://www.corvane.example/en/embed/captcha")), site));
  EXPECT_FALSE(sameOrigin(QUrl(QStringLiteral("https://www.corvane.example:8443/")), site));
  EXPECT_FALSE(sameOrigin(QUrl(QStringLiteral("https://evil.example/en/embed/captcha")), site));
  // about:blank has neither a host nor the https scheme, so a blank page does not match the site.
  EXPECT_FALSE(sameOrigin(QUrl(QStringLiteral("about:blank")), site));
}

TEST(CaptchaAddresses, PageUnderTheWebsite) {
  // Both trailing slashes must go before the path is appended, or the result would hold empty path
  // segments.
  EXPECT_EQ(captchaPageUrl(QStringLiteral("https://www.corvane.example//")).toString(),
            QStringLiteral("https://www.corvane.example/en/embed/captcha"));
  EXPECT_EQ(captchaPageUrl(QStringLiteral("http://127.0.0.1:5000")).toString(),
            QStringLiteral("http://127.0.0.1:5000/en/embed/captcha"));
}

TEST(CaptchaStartFailures, MissingEngineOrItsWordsGiveTheInstallBanner) {
  // In the first row the flag is true; in the other two it is false, so the text alone has to lead
  // to the banner.
  for (const auto& [text, missing] : {std::pair{QStringLiteral("no web engine"), true},
                                      std::pair{QStringLiteral("WebView2: environment_creation_failed"), false},
                                      std::pair{QStringLiteral("CreateCoreWebView2Environment: WebView2 absent"), false}}) {
    const CaptchaInitError e = humanizeInitError(text, missing);
    EXPECT_TRUE(e.downloadUrl.has_value()) << text.toStdString();
    EXPECT_TRUE(e.linkLabel.has_value());
#ifndef _WIN32
    EXPECT_TRUE(e.message.contains(QStringLiteral("Qt WebEngine")));
    EXPECT_TRUE(e.message.contains(QStringLiteral("libqt6webenginewidgets6")));
#endif
  }
  const CaptchaInitError other = humanizeInitError(QStringLiteral("GPU process crashed"), false);
  EXPECT_EQ(other.message, QStringLiteral("Could not load the security check: GPU process crashed"));
  EXPECT_FALSE(other.downloadUrl.has_value());
}

}  // namespace
}  // namespace corvane::ui
