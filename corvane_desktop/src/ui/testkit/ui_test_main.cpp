// The main of every window test executable: the offscreen platform (unless
// the environment names another), pixel ratio 1, US English, UTC, one
// QApplication with the window's theme, then GoogleTest.
#include <gtest/gtest.h>

#include <QtCore/QLocale>
#include <QtWidgets/QApplication>

#include <cstdlib>

#include "ui/theme/app_theme.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_SCALE_FACTOR", "1");
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  ::setenv("TZ", "UTC", 1);
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  corvane::ui::AppTheme::apply(app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
