// The statistic card and its ratio bar at the fractions that decide colour
// and fill, read from the real widgets.
#include <gtest/gtest.h>

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

#include <optional>

#include "ui/testkit/screenshot.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/ratio_bar.h"
#include "ui/widgets/stat_card.h"

namespace corvane::ui {
namespace {

// One fraction with the bar it must produce. When shown is false, filled and colour are not
// compared.
struct BarCase {
  const char* name;
  std::optional<double> fraction;
  bool shown;
  double filled;
  QColor colour;
};

class StatCardBar : public ::testing::TestWithParam<BarCase> {};

// Builds a card for each fraction and finds its bar by the default name "statCard", given in the
// constructor.
TEST_P(StatCardBar, FillsAndColoursTheBar) {
  const BarCase& c = GetParam();
  StatCard card(QStringLiteral("cloud_upload"), AppTheme::brand(), QStringLiteral("Storage Used"),
                QStringLiteral("4.0 GB"), QStringLiteral("5.0 GB limit"), c.fraction);
  auto* bar = card.findChild<RatioBar*>(QStringLiteral("statCard.bar"));
  ASSERT_NE(bar, nullptr);
  // The card itself is never shown, so isVisible() would be false in every case. isHidden() tells
  // whether the bar was hidden explicitly.
  EXPECT_EQ(!bar->isHidden(), c.shown) << c.name;
  if (!c.shown) return;
  EXPECT_DOUBLE_EQ(bar->filled(), c.filled) << c.name;
  EXPECT_EQ(bar->fillColour(), c.colour) << c.name;
}

// The pair 0.8 and 0.81 pins the colour change to just above 0.8. The last two go out of range:
// 1.5 fills to 1.0 and keeps the warning colour, while -1 fills nothing but still shows the bar.
INSTANTIATE_TEST_SUITE_P(Fractions, StatCardBar,
                         ::testing::Values(BarCase{"none", std::nullopt, false, 0, {}},
                                           BarCase{"0.8", 0.8, true, 0.8, AppTheme::brand()},
                                           BarCase{"0.81", 0.81, true, 0.81, AppTheme::warning()},
                                           BarCase{"1.5", 1.5, true, 1.0, AppTheme::warning()},
                                           BarCase{"-1", -1.0, true, 0.0, AppTheme::brand()}));

// Follows one card through its setters. The label pointer taken before setValue() must still be
// the one found afterwards, so callers can hold on to it.
TEST(StatCard, ShowsItsTextsAndUpdatesInPlace) {
  StatCard card(QStringLiteral("check_circle"), AppTheme::success(), QStringLiteral("Successful"),
                QStringLiteral("12"), QStringLiteral("backups"));
  card.setName(QStringLiteral("dashboard.successful"));
  auto* value = card.findChild<QLabel*>(QStringLiteral("dashboard.successful.value"));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->text(), QStringLiteral("12"));
  EXPECT_EQ(value->font().pixelSize(), 22);
  EXPECT_EQ(value->font().weight(), QFont::Bold);
  card.setValue(QStringLiteral("13"));
  EXPECT_EQ(value, card.findChild<QLabel*>(QStringLiteral("dashboard.successful.value"))) << "never recreated";
  EXPECT_EQ(value->text(), QStringLiteral("13"));
  // The accessible name joins title and value, so it has to change together with the value.
  EXPECT_EQ(card.accessibleName(), QStringLiteral("Successful: 13"));
  // The card was made without a fraction, so its bar must appear here and go away again with
  // nullopt.
  card.setFraction(0.5);
  EXPECT_FALSE(card.bar()->isHidden());
  card.setFraction(std::nullopt);
  EXPECT_TRUE(card.bar()->isHidden());
}

// Pictures a card without a bar, one at 0.4 in the normal colour and one at 0.92, past the point
// where the bar turns to the warning colour.
TEST(StatCard, Pictures) {
  QWidget host;
  host.setProperty("page", true);
  host.setAttribute(Qt::WA_StyledBackground);
  auto* row = new QHBoxLayout(&host);
  row->setContentsMargins(16, 16, 16, 16);
  row->setSpacing(12);
  row->addWidget(new StatCard(QStringLiteral("check_circle"), AppTheme::success(), QStringLiteral("Backup Health"),
                              QStringLiteral("96%"), QStringLiteral("24 of 25 succeeded")));
  row->addWidget(new StatCard(QStringLiteral("cloud_upload"), AppTheme::brand(), QStringLiteral("Storage Used"),
                              QStringLiteral("2.0 GB"), QStringLiteral("5.0 GB limit"), 0.4));
  row->addWidget(new StatCard(QStringLiteral("warning"), AppTheme::warning(), QStringLiteral("Storage Used"),
                              QStringLiteral("4.6 GB"), QStringLiteral("5.0 GB limit"), 0.92));
  testing::shoot(&host, QStringLiteral("stat_cards"), QSize(760, 170));
}

}  // namespace
}  // namespace corvane::ui
