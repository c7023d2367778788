// The tray's status texts and tooltips for each mix of running work.
#include <gtest/gtest.h>

#include "ui/app/tray_texts.h"

namespace corvane::ui {
namespace {

TEST(TrayTexts, StatusTextForEachMixOfRunningWork) {
  struct Case {
    int n, e, r;
    const char* text;  // null: none
  };
  // The values are n, e and r. In the first row 2 + 1 gives the total of 3, with the service's
  // share in brackets; with n = 0 the wording changes to "Service is running".
  const std::vector<Case> cases = {
      {2, 1, 0, "3 backups running (1 in service)"},
      {0, 1, 0, "Service is running 1 backup"},
      {0, 2, 0, "Service is running 2 backups"},
      {1, 0, 2, "1 backup + 2 restores"},
      {2, 0, 1, "2 backups + 1 restore"},
      {0, 0, 1, "1 restore running"},
      {0, 0, 3, "3 restores running"},
      {1, 0, 0, "1 backup running"},
      {3, 0, 0, "3 backups running"},
      {0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    // The flags are derived from the counts, so a backup in the service alone (0, 1, 0) also
    // counts as running backups.
    const auto text = trayStatusText(c.n + c.e > 0, c.r > 0, c.n, c.e, c.r);
    if (c.text) {
      ASSERT_TRUE(text.has_value()) << c.n << c.e << c.r;
      EXPECT_EQ(*text, QString::fromUtf8(c.text));
    } else {
      EXPECT_FALSE(text.has_value());
    }
  }
}

TEST(TrayTexts, TooltipTakesTheStatusTextOrTheCaseDefault) {
  // A status text is passed although nothing runs, to show that the idle text wins.
  EXPECT_EQ(trayTooltip(false, QStringLiteral("ignored"), false), QStringLiteral("Corvane — Idle"));
  EXPECT_EQ(trayTooltip(true, QStringLiteral("1 backup running"), false), QStringLiteral("Corvane — 1 backup running"));
  // Without a status text, the two flags alone pick the wording.
  EXPECT_EQ(trayTooltip(true, std::nullopt, true), QStringLiteral("Corvane — Backup + restore running"));
  EXPECT_EQ(trayTooltip(true, std::nullopt, false), QStringLiteral("Corvane — Running backup..."));
  EXPECT_EQ(trayTooltip(false, std::nullopt, true), QStringLiteral("Corvane — Running restore..."));
}

}  // namespace
}  // namespace corvane::ui
