// A run log reaches the desktop's handler as one encoded file address, and
// a missing log reaches nothing.
#include "ui/platform/log_opener.h"

#include <gtest/gtest.h>

#include <QtCore/QUrl>

#include <cstdlib>

#include "ui/platform/url_opener.h"

#include "ui/testkit/fake_seams.h"
#include "winhost/host_test_fixture.h"

namespace corvane::ui {
namespace {

TEST(LogOpenerTest, ExistingLogOpensAsItsFileAddressMissingOneDoesNot) {
  host_test::ScratchDir dir;
  const auto log = dir.path() / "run logs #1" / "set 50%-1765800000000.log";
  host_test::writeText(log, "2026-12-15T10:00:00 [INFO] started\n");
  testing::FakeUrlOpener urls;
  EXPECT_TRUE(openRunLog(urls, log.string()));
  ASSERT_EQ(urls.opened.size(), 1u);
  const QUrl url(QString::fromStdString(urls.opened[0]), QUrl::StrictMode);
  EXPECT_TRUE(url.isLocalFile());
  EXPECT_EQ(url.toLocalFile().toStdString(), log.string());

  EXPECT_FALSE(openRunLog(urls, (dir.path() / "deleted.log").string()));
  EXPECT_FALSE(openRunLog(urls, ""));
  EXPECT_EQ(urls.opened.size(), 1u);
}

// A desktop without xdg-open: the opener says so at once (the pages show it),
// and a run log reports that it was not opened.
TEST(LogOpenerTest, WithoutAHandlerNothingOpensAndTheCallerIsTold) {
  host_test::ScratchDir dir;
  const auto log = dir.path() / "run.log";
  host_test::writeText(log, "line\n");
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", (dir.path() / "empty-bin").c_str(), 1);
  XdgUrlOpener urls;
  try {
    urls.open("https://corvane.example");
    ADD_FAILURE() << "no error without xdg-open";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "no program to open it is installed (xdg-open was not found)");
  }
  EXPECT_FALSE(openRunLog(urls, log.string()));
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace corvane::ui
