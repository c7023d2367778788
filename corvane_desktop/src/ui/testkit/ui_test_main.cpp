// The main of every window test executable: the offscreen platform (unless
// the environment names another), pixel ratio 1, US English, UTC, one
// QApplication with the window's theme, then GoogleTest. A warning Qt prints
// about a wrong tab order ("QWidget::setTabOrder: ...", which a user's
// terminal would show) fails the test that caused it. What the theme caches
// (its drop-down arrows) goes to a scratch folder of the run, not the user's.
#include <gtest/gtest.h>

#include <QtCore/QLocale>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QApplication>

#include <cstdio>
#include <cstdlib>

#include "ui/theme/app_theme.h"

namespace {

QtMessageHandler previousHandler = nullptr;

void failOnTabOrderWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (previousHandler) previousHandler(type, context, message);
  else std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
  if (message.contains(QLatin1String("setTabOrder"))) ADD_FAILURE() << "Qt warned: " << message.toStdString();
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_SCALE_FACTOR", "1");
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  ::setenv("TZ", "UTC", 1);
  QTemporaryDir cache;
  if (cache.isValid()) qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  corvane::ui::AppTheme::apply(app);
  previousHandler = qInstallMessageHandler(failOnTabOrderWarnings);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
