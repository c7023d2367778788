// The banner's and the progress dialog's texts and bar rule, case by case.
#include "ui/screens/dashboard/update_texts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane::ui {
namespace {

// Builds a release with only the fields the banner texts read; the current version is fixed, so
// the expected strings can spell it out.
UpdateInfo release(const std::string& latest, bool mandatory, std::optional<std::int64_t> size) {
  UpdateInfo i;
  i.latestVersion = latest;
  i.currentVersion = "1.27.3";
  i.mandatory = mandatory;
  i.downloadSizeBytes = size;
  return i;
}

TEST(UpdateTextsTest, BannerTitleAndDetail) {
  struct Case {
    UpdateInfo info;
    const char* title;
    const char* detail;
  };
  // The first two cases show that no size and a size of 0 read alike. 1572864 / 1048576 gives the
  // 1.5 MB of the next two. The mandatory release has a size as well, but its warning takes the
  // place of the size hint.
  const Case cases[] = {
      {release("1.30.0", false, std::nullopt), "Corvane v1.30.0 is available",
       "You're on v1.27.3. Download and install to upgrade."},
      {release("1.30.0", false, 0), "Corvane v1.30.0 is available", "You're on v1.27.3. Download and install to upgrade."},
      {release("1.30.0", false, 1572864), "Corvane v1.30.0 is available", "You're on v1.27.3. Download size: 1.5 MB."},
      // The manifest's own "v" follows the banner's.
      {release("v1.30.0", false, 1572864), "Corvane vv1.30.0 is available", "You're on v1.27.3. Download size: 1.5 MB."},
      {release("2.0.0", true, 1572864), "Corvane v2.0.0 is required",
       "Your version (v1.27.3) is below the minimum supported release. Please upgrade to keep receiving backups."},
  };
  for (const Case& c : cases) {
    // Several cases share a title, so on a failure the compared detail text is what tells them
    // apart.
    SCOPED_TRACE(c.title);
    EXPECT_EQ(updateBannerTitle(c.info), QString::fromUtf8(c.title));
    EXPECT_EQ(updateBannerDetail(c.info), QString::fromUtf8(c.detail));
  }
}

TEST(UpdateTextsTest, OnlyHttpsChangelogsAreOpened) {
  for (const char* ok : {"https://corvane.example/en/docs/changelog", "https://docs.corvane.example/changelog#v1.30"}) {
    EXPECT_TRUE(isOpenableChangelog(QString::fromUtf8(ok))) << ok;
  }
  for (const char* bad : {"", "http://corvane.example/changelog", "file:///C:/Windows/System32/calc.exe",
                          "ms-settings:", "javascript:alert(1)", "https://", "\\\\server\\share\\x.exe"}) {
    EXPECT_FALSE(isOpenableChangelog(QString::fromUtf8(bad))) << bad;
  }
}

TEST(UpdateTextsTest, DialogLinesPerPhase) {
  struct Case {
    UpdatePhase phase;
    const char* title;
    const char* line;
  };
  const Case cases[] = {
      {UpdatePhase::preparing, "Updating Corvane", "Preparing update…"},
      {UpdatePhase::downloading, "Updating Corvane", "Downloading update…"},
      {UpdatePhase::extracting, "Updating Corvane", "Extracting files…"},
      {UpdatePhase::applying, "Updating Corvane", "Applying update…"},
      {UpdatePhase::done, "Update ready", "Update ready"},
      {UpdatePhase::error, "Update failed", "Update failed"},
  };
  // Both functions are called without the download-only flag, so done reads "Update ready" here.
  for (const Case& c : cases) {
    // The expected texts are decoded as UTF-8 because some hold an ellipsis, which takes more than
    // one byte.
    EXPECT_EQ(updateDialogTitle(c.phase), QString::fromUtf8(c.title));
    EXPECT_EQ(updatePhaseLine(c.phase), QString::fromUtf8(c.line));
  }
  // The values are phase, processed, total, message and error. An error without error text gives
  // the general words even though a message is set, and a phase without a message gives an empty
  // line.
  EXPECT_EQ(updateDetailLine({UpdatePhase::error, 0, 0, "ignored", std::nullopt}), "Unknown error");
  EXPECT_EQ(updateDetailLine({UpdatePhase::error, 0, 0, {}, "Download failed: HTTP 404"}), "Download failed: HTTP 404");
  EXPECT_EQ(updateDetailLine({UpdatePhase::downloading, 1, 2, std::nullopt, {}}), "");
}

TEST(UpdateTextsTest, BarRule) {
  struct Case {
    UpdatePhase phase;
    std::int64_t processed, total;
    bool shown;
    std::optional<double> fraction;
  };
  // The counts matter only while downloading or extracting: applying with 3 of 4 still runs
  // without a value, and done with 1 of 1 has no bar. The fractions 0.25 and 0.75 are exact in
  // binary, so they can be compared without a tolerance.
  const Case cases[] = {
      {UpdatePhase::preparing, 0, 0, true, std::nullopt},
      {UpdatePhase::downloading, 50, 200, true, 0.25},
      {UpdatePhase::downloading, 500, 200, true, 1.0},   // limited to 1
      {UpdatePhase::downloading, -5, 200, true, 0.0},    // limited to 0
      {UpdatePhase::downloading, 123, 0, true, std::nullopt},  // no known total: runs without a value
      {UpdatePhase::extracting, 3, 4, true, 0.75},
      {UpdatePhase::applying, 3, 4, true, std::nullopt},
      {UpdatePhase::done, 1, 1, false, std::nullopt},
      {UpdatePhase::error, 1, 1, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const UpdateBarRule rule = updateBarRule({c.phase, c.processed, c.total, {}, {}});
    EXPECT_EQ(rule.shown, c.shown) << updatePhaseName(c.phase);
    // Comparing the optionals keeps a bar without a value apart from a bar at 0, which a plain
    // number could not do.
    EXPECT_EQ(rule.fraction, c.fraction) << updatePhaseName(c.phase) << " " << c.processed << "/" << c.total;
  }
}

}  // namespace
}  // namespace corvane::ui
