// The theme's drop-downs and scroll bars as the user sees them: the
// highlighted entry of an open list readable, the closed box's arrow without
// a dark bevel, a scroll bar's handle apart from its track. Pictures of each
// land under screenshots/corvane_ui_theme_tests/theme/.
#include <gtest/gtest.h>

#include <QtCore/QStringList>
#include <QtGui/QImage>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include <memory>

#include "ui/testkit/screenshot.h"
#include "ui/theme/app_theme.h"

namespace corvane::ui {
namespace {

int luma(QRgb c) { return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000; }

// Pixels of `rect` in `image` whose brightness differs from `ground` by more
// than a readable contrast: the glyphs of a text drawn on that ground.
int contrastingPixels(const QImage& image, QRect rect, QRgb ground) {
  int count = 0;
  rect &= image.rect();
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x)
      if (std::abs(luma(image.pixel(x, y)) - luma(ground)) > 90) ++count;
  return count;
}

void settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// A combo of the kind the schedule, interval and instance lists are.
std::unique_ptr<QComboBox> scheduleCombo() {
  auto combo = std::make_unique<QComboBox>();
  combo->addItems({QStringLiteral("Manual"), QStringLiteral("Every hour"), QStringLiteral("Every day"),
                   QStringLiteral("Every week"), QStringLiteral("Every month")});
  combo->setCurrentIndex(2);
  combo->resize(260, combo->sizeHint().height());
  combo->move(40, 40);
  combo->show();
  settle();
  return combo;
}

// The open list: both the current entry and the one under the pointer are
// drawn in a colour that stands out from the row behind them, and the row of
// the highlighted entry is not the plain white of the others.
TEST(AppThemeTest, AnOpenDropDownShowsItsHighlightedEntry) {
  auto combo = scheduleCombo();
  combo->showPopup();
  settle();
  QAbstractItemView* view = combo->view();
  ASSERT_TRUE(view->isVisible());
  for (int row : {2, 4}) {  // the current entry, then one the pointer moved to
    SCOPED_TRACE(row);
    view->setCurrentIndex(combo->model()->index(row, 0));
    settle();
    const QImage image = view->viewport()->grab().toImage();
    testing::shoot(view->window(), QStringLiteral("theme/dropdown_open_row%1").arg(row));
    const QRect highlighted = view->visualRect(combo->model()->index(row, 0));
    ASSERT_TRUE(highlighted.isValid());
    const QRgb ground = image.pixel(highlighted.left() + 2, highlighted.center().y());
    EXPECT_GT(contrastingPixels(image, highlighted.adjusted(2, 1, -2, -1), ground), 40)
        << "the highlighted entry's text is not readable on its row";
    EXPECT_NE(QColor(ground), QColor(Qt::white)) << "the highlighted row looks like any other";
    const QRect other = view->visualRect(combo->model()->index(row == 2 ? 0 : 1, 0));
    const QRgb otherGround = image.pixel(other.left() + 2, other.center().y());
    EXPECT_GT(contrastingPixels(image, other.adjusted(2, 1, -2, -1), otherGround), 40);
  }
  combo->hidePopup();
  settle();
}

// The closed box: its arrow sits on the box's own white, not on a dark square.
TEST(AppThemeTest, AClosedDropDownDrawsItsArrowOnTheBoxItself) {
  auto combo = scheduleCombo();
  testing::shoot(combo.get(), QStringLiteral("theme/dropdown_closed"));
  const QImage image = combo->grab().toImage();
  // The right-hand quarter holds the arrow; apart from the arrow and the
  // border it is white.
  const QRect arrowArea(image.width() * 3 / 4, 4, image.width() / 4 - 4, image.height() - 8);
  int dark = 0, all = 0;
  for (int y = arrowArea.top(); y <= arrowArea.bottom(); ++y)
    for (int x = arrowArea.left(); x <= arrowArea.right(); ++x, ++all)
      if (luma(image.pixel(x, y)) < 200) ++dark;
  EXPECT_LT(dark * 100, all * 12) << dark << " of " << all << " pixels dark beside the arrow";
  EXPECT_GT(dark, 0) << "no arrow drawn";
}

// A scroll bar's handle stands apart from its track.
TEST(AppThemeTest, AScrollBarsHandleStandsApartFromItsTrack) {
  QScrollArea area;
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  for (int i = 0; i < 60; ++i) column->addWidget(new QLabel(QStringLiteral("Line %1").arg(i)));
  area.setWidget(content);
  area.resize(320, 240);
  area.show();
  settle();
  QScrollBar* bar = area.verticalScrollBar();
  ASSERT_TRUE(bar->isVisible());
  bar->setValue(bar->maximum() / 2);
  settle();
  testing::shoot(&area, QStringLiteral("theme/scroll_bar"));
  const QImage image = bar->grab().toImage();
  // The handle sits around the middle of the bar at this value; the track at its ends.
  const int x = image.width() / 2;
  const QRgb handle = image.pixel(x, image.height() / 2);
  const QRgb track = image.pixel(x, image.height() * 4 / 5);
  EXPECT_GT(std::abs(luma(handle) - luma(track)), 45)
      << "handle " << QColor(handle).name().toStdString() << " on track " << QColor(track).name().toStdString();
}

}  // namespace
}  // namespace corvane::ui
