// The pages' scrolling columns: the plain one and the centred one share the
// area (no Tab stop, no sideways bar, content sized to the area, named after
// the prefix), and the centred column keeps its width in the middle of a
// wide area and stands the content's full height, so stretches above and
// below centre what it holds.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include <memory>

#include "ui/widgets/page.h"

namespace corvane::ui::testing {
namespace {

TEST(ScrollingColumnTest, BothColumnsStandInTheSameArea) {
  struct Case {
    const char* prefix;
    ScrollingColumn (*make)(const QString& prefix);
  };
  const Case cases[] = {
      {"plain", [](const QString& p) { return makeScrollingColumn(p, QMargins(8, 8, 8, 8), 4); }},
      {"centred", [](const QString& p) { return makeCentredColumn(p, QMargins(8, 8, 8, 8), 200, 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const QString prefix = QString::fromLatin1(c.prefix);
    const ScrollingColumn frame = c.make(prefix);
    std::unique_ptr<QScrollArea> area(frame.area);
    EXPECT_EQ(area->objectName(), prefix + QStringLiteral(".scroll"));
    EXPECT_EQ(frame.content->objectName(), prefix + QStringLiteral(".content"));
    EXPECT_EQ(area->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(area->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(area->frameShape(), QFrame::NoFrame);
    EXPECT_TRUE(area->widgetResizable());
    EXPECT_EQ(area->widget(), frame.content);
    EXPECT_TRUE(frame.content->property("page").toBool());
    EXPECT_TRUE(frame.content->testAttribute(Qt::WA_StyledBackground));
    ASSERT_NE(frame.column->parentWidget(), nullptr);
    EXPECT_TRUE(frame.column->parentWidget() == frame.content || frame.content->isAncestorOf(frame.column->parentWidget()));
    EXPECT_EQ(frame.column->spacing(), 4);
  }
}

TEST(ScrollingColumnTest, CentredColumnStandsInTheMiddleAtItsWidthAndFullHeight) {
  const ScrollingColumn frame = makeCentredColumn(QStringLiteral("centred"), QMargins(10, 20, 10, 20), 200, 4);
  std::unique_ptr<QScrollArea> area(frame.area);
  frame.column->addStretch(1);
  auto* label = new QLabel(QStringLiteral("In the middle"));
  frame.column->addWidget(label);
  frame.column->addStretch(1);
  area->resize(800, 600);
  area->show();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QCoreApplication::processEvents();

  const QWidget* holder = frame.column->parentWidget();
  EXPECT_EQ(holder->width(), 200);
  EXPECT_EQ(holder->x(), (800 - 200) / 2);
  EXPECT_EQ(holder->y(), 20);
  EXPECT_EQ(holder->height(), 600 - 40);
  EXPECT_LE(std::abs(label->geometry().center().y() - holder->height() / 2), 1);
}

}  // namespace
}  // namespace corvane::ui::testing
