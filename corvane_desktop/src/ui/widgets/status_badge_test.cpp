// The status badge over both of its tables, read from the real widget.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QImage>
#include <QtWidgets/QVBoxLayout>

#include "ui/testkit/screenshot.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/status_badge.h"

namespace corvane::ui {
namespace {

// One row of a status table: the text and table to look up, and the label, colour and icon
// expected back.
struct BadgeCase {
  const char* status;
  StatusTable table;
  const char* label;
  QColor colour;
  const char* icon;
};

// Lets GoogleTest print a failing row readably, for example "idle" in jobs, in place of the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const BadgeCase& c) {
  return os << '"' << c.status << "\" in " << (c.table == StatusTable::jobs ? "jobs" : "reports");
}

class StatusBadgeTable : public ::testing::TestWithParam<BadgeCase> {};

// Reads the look back from a constructed badge rather than from statusLook(), so the constructor's
// path through setStatus() and the accessible name are covered as well.
TEST_P(StatusBadgeTable, ShowsTheLabelColourAndIconOfItsRow) {
  const BadgeCase& c = GetParam();
  StatusBadge badge(QString::fromUtf8(c.status), c.table);
  EXPECT_EQ(badge.look().label.toStdString(), c.label);
  EXPECT_EQ(badge.look().colour, c.colour);
  EXPECT_EQ(badge.look().icon.toStdString(), c.icon);
  EXPECT_EQ(badge.accessibleName().toStdString(), std::string("Status: ") + c.label);
}

// Taken from the theme, so a change of palette doesn't break the rows; they check which role a
// status gets, not its exact shade.
const QColor green = AppTheme::success(), blue = AppTheme::brand(), amber = AppTheme::warning(),
             red = AppTheme::error(), grey = AppTheme::muted();

// The last four rows fix the fallback. "Completed" with a capital and " running" with a leading
// space miss the exact lookup and are shown unchanged in grey, as are the empty text and an
// unknown word.
INSTANTIATE_TEST_SUITE_P(
    Jobs, StatusBadgeTable,
    ::testing::Values(BadgeCase{"completed", StatusTable::jobs, "Success", green, "check_circle"},
                      BadgeCase{"success", StatusTable::jobs, "Success", green, "check_circle"},
                      BadgeCase{"running", StatusTable::jobs, "Running", blue, "sync"},
                      BadgeCase{"queued", StatusTable::jobs, "Queued", amber, "schedule"},
                      BadgeCase{"failed", StatusTable::jobs, "Failed", red, "error"},
                      BadgeCase{"error", StatusTable::jobs, "Failed", red, "error"},
                      BadgeCase{"cancelled", StatusTable::jobs, "Cancelled", grey, "cancel"},
                      BadgeCase{"idle", StatusTable::jobs, "Idle", grey, "remove_circle_outline"},
                      BadgeCase{"Completed", StatusTable::jobs, "Completed", grey, "help_outline"},
                      BadgeCase{" running", StatusTable::jobs, " running", grey, "help_outline"},
                      BadgeCase{"", StatusTable::jobs, "", grey, "help_outline"},
                      BadgeCase{"paused-by-admin", StatusTable::jobs, "paused-by-admin", grey, "help_outline"}));

// "cancelled" and "completed" are known to the jobs table but not to this one, so here they must
// come back as themselves with the question mark.
INSTANTIATE_TEST_SUITE_P(
    Reports, StatusBadgeTable,
    ::testing::Values(BadgeCase{"success", StatusTable::reports, "Successful", green, "check_circle"},
                      BadgeCase{"warning", StatusTable::reports, "Warning", amber, "warning"},
                      BadgeCase{"failed", StatusTable::reports, "Failed", red, "error"},
                      BadgeCase{"cancelled", StatusTable::reports, "cancelled", grey, "help_outline"},
                      BadgeCase{"completed", StatusTable::reports, "completed", grey, "help_outline"}));

// Checks that the size hint follows the label at once, with no layout or painting involved.
TEST(StatusBadge, UpdatesInPlaceAndFitsItsLabel) {
  StatusBadge badge(QStringLiteral("running"));
  const int running = badge.sizeHint().width();
  badge.setStatus(QStringLiteral("failed"));
  EXPECT_EQ(badge.look().label, QStringLiteral("Failed"));
  EXPECT_LT(badge.sizeHint().width(), running) << "the pill is as wide as its content";
  badge.setStatus(QString());
  EXPECT_GT(badge.sizeHint().width(), 0) << "an empty status still shows the pill";
  // With no label the width is padding, icon and padding, 8 + 14 + 8 = 30, without the gap before
  // the text.
  EXPECT_LT(badge.sizeHint().width(), 40);
}

// A badge changed in place draws exactly what a badge made with the new
// status draws, through changes of label, width and colour and back: the
// pill kept between paints follows every change.
TEST(StatusBadge, AChangedBadgeDrawsAsOneMadeWithItsNewStatus) {
  // The badge has no layout here, so it must be resized to its hint by hand before grab() renders
  // it; otherwise the two images could differ in size alone.
  auto pixels = [](StatusBadge& badge) {
    badge.resize(badge.sizeHint());
    return badge.grab().toImage();
  };
  StatusBadge changed(QStringLiteral("running"));
  (void)pixels(changed);  // painted once with the first look
  // The order matters. "completed" to "success" keeps the same look and takes the early return,
  // the empty text drops the label, and the last step returns to the first look after others were
  // painted.
  for (const char* s : {"completed", "success", "cancelled", "failed", "", "paused-by-admin", "running"}) {
    changed.setStatus(QString::fromUtf8(s));
    StatusBadge fresh(QString::fromUtf8(s));
    EXPECT_EQ(changed.sizeHint(), fresh.sizeHint()) << s;
    EXPECT_EQ(changed.accessibleName(), fresh.accessibleName()) << s;
    EXPECT_EQ(changed.toolTip(), fresh.toolTip()) << s;
    EXPECT_EQ(pixels(changed), pixels(fresh)) << s;
  }
}

// A change of width asks the layout for the new size; one of the same look
// keeps the badge where it is.
TEST(StatusBadge, AWiderLabelGrowsTheBadgeInItsLayout) {
  QWidget host;
  auto* column = new QVBoxLayout(&host);
  auto* badge = new StatusBadge(QStringLiteral("idle"));
  // Aligned left, the badge keeps its own width instead of being spread over the 300 pixels of the
  // host.
  column->addWidget(badge, 0, Qt::AlignLeft);
  host.resize(300, 100);
  host.show();
  // Layout requests are posted as events, so a new width shows only after they are processed; the
  // same call follows each change of status below.
  QCoreApplication::processEvents();
  const int idle = badge->width();
  badge->setStatus(QStringLiteral("cancelled"));
  QCoreApplication::processEvents();
  EXPECT_GT(badge->width(), idle);
  EXPECT_EQ(badge->size(), badge->sizeHint());
  const QRect wide = badge->geometry();
  badge->setStatus(QStringLiteral("Cancelled"));  // shown as itself: another look of another width
  QCoreApplication::processEvents();
  EXPECT_EQ(badge->size(), badge->sizeHint());
  badge->setStatus(QStringLiteral("cancelled"));
  QCoreApplication::processEvents();
  // Back at the earlier status, the badge must take up its former place and size exactly.
  EXPECT_EQ(badge->geometry(), wide);
}

// Shows the jobs looks first, including two fallbacks, then four statuses read from the reports
// table, where "cancelled" has no row and appears as itself.
TEST(StatusBadge, Pictures) {
  QWidget host;
  host.setProperty("page", true);
  host.setAttribute(Qt::WA_StyledBackground);
  auto* column = new QVBoxLayout(&host);
  column->setContentsMargins(16, 16, 16, 16);
  for (const char* s : {"completed", "running", "queued", "failed", "cancelled", "idle", "Completed", ""}) {
    column->addWidget(new StatusBadge(QString::fromUtf8(s)));
  }
  for (const char* s : {"success", "warning", "failed", "cancelled"}) {
    column->addWidget(new StatusBadge(QString::fromUtf8(s), StatusTable::reports));
  }
  testing::shoot(&host, QStringLiteral("badges"), QSize(220, 380));
}

}  // namespace
}  // namespace corvane::ui
