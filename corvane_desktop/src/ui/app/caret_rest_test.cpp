// The window's text caret rests once no input came for a while: a focused
// field stops repainting (its caret stays drawn) and the next key makes it
// blink again; the root put away, the platform's blink comes back.
#include <gtest/gtest.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QStyleHints>
#include <QtTest/QTest>
#include <QtWidgets/QLineEdit>

#include "ui/app/caret_rest.h"
#include "ui/testkit/ui_fixture.h"

namespace corvane::ui::testing {
namespace {

// Counts the paint events a widget gets.
class PaintCount : public QObject {
 public:
  explicit PaintCount(QWidget* w) { w->installEventFilter(this); }
  int n = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++n;
    return false;
  }
};

class CaretRestTest : public UiTest {
 protected:
  // A field of the window, focused in the active window.
  QLineEdit* focusedField() {
    db_.saveSetting("service_install_offered", "1");  // no offer takes the focus meanwhile
    startApp();
    auto* field = new QLineEdit(&app().window());
    field->setObjectName(QStringLiteral("test.field"));
    field->setGeometry(200, 200, 300, 32);
    field->show();
    app().window().activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&app().window()));
    field->setFocus();
    pump();
    return field;
  }
  // Paints of `field` over 1.2 s of real time: a blinking caret turns at
  // least twice (half its period is at most 600 ms on every platform Qt knows).
  int paintsOver(QLineEdit* field) {
    PaintCount count(field);
    QTest::qWait(1200);
    return count.n;
  }
  // Whether the caret's column is drawn in a picture of the empty field.
  static bool caretDrawn(QLineEdit* field) {
    const QRect caret = field->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    const QImage picture = field->grab().toImage();
    int dark = 0;
    for (int y = caret.top(); y <= caret.bottom(); ++y)
      for (int x = caret.left(); x <= caret.right() + 1; ++x)
        if (picture.rect().contains(x, y) && qGray(picture.pixel(x, y)) < 128) ++dark;
    return dark >= caret.height() / 2;
  }
};

TEST_F(CaretRestTest, TheCaretRestsDrawnWithoutInputAndBlinksAgainAtAKey) {
  ASSERT_GT(CaretRest::platformFlashTime(), 0) << "the platform blinks the caret";
  QLineEdit* field = focusedField();
  EXPECT_GT(paintsOver(field), 0) << "blinking at first";

  // No input for the rest time (and as much again, the timer's slack): after
  // the one repaint that draws it for good, still.
  advance(CaretRest::kRest * 2);
  QTest::qWait(50);
  EXPECT_EQ(paintsOver(field), 0);
  EXPECT_TRUE(field->hasFocus());
  for (int look = 0; look < 3; ++look) {
    EXPECT_TRUE(caretDrawn(field)) << "the resting caret stays drawn, look " << look;
    QTest::qWait(300);
  }

  // A key: it blinks again and rests again after the next quiet while.
  QTest::keyClick(field, Qt::Key_S);
  EXPECT_EQ(field->text(), "s");
  EXPECT_EQ(QGuiApplication::styleHints()->cursorFlashTime(), CaretRest::platformFlashTime());
  EXPECT_GT(paintsOver(field), 0);
  // Input while the rest is timed puts the rest off.
  advance(CaretRest::kRest - std::chrono::seconds(1));
  QTest::keyClick(field, Qt::Key_Backspace);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(QGuiApplication::styleHints()->cursorFlashTime(), CaretRest::platformFlashTime())
      << "one second since the last key";
  advance(CaretRest::kRest);
  QTest::qWait(50);
  EXPECT_EQ(paintsOver(field), 0);

  // The root goes while the caret rests: the platform's blink is back for
  // whatever the process shows next.
  app_.reset();
  pump();
  EXPECT_EQ(QGuiApplication::styleHints()->cursorFlashTime(), CaretRest::platformFlashTime());
}

}  // namespace
}  // namespace corvane::ui::testing
