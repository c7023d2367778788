/*
 * Renders a widget into a PNG below a folder named after the running test binary, settling size
 * and layout first so that the picture shows the final arrangement.
 */
#include "ui/testkit/screenshot.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtGui/QPixmap>
#include <QtWidgets/QLayout>
#include <QtWidgets/QWidget>

namespace corvane::ui::testing {

QString shoot(QWidget* widget, const QString& name, QSize size) {
  const QByteArray build = qgetenv("CORVANE_BUILD_DIR");
  const QString root = build.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(build);
  const QString binary = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  const QString path = root + QStringLiteral("/screenshots/") + binary + QLatin1Char('/') + name + QStringLiteral(".png");
  // The name may hold slashes: "login/askDialog" needs a folder "login" before the save.
  QDir().mkpath(QFileInfo(path).path());
  if (size.isValid()) widget->resize(size);
  else if (widget->size().width() < 10 || widget->size().height() < 10) widget->resize(widget->sizeHint());
  if (auto* layout = widget->layout()) layout->activate();
  // Delivers only the pending layout requests, so nested layouts settle without running other
  // queued events.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  widget->ensurePolished();
  const QPixmap picture = widget->grab();
  picture.save(path, "PNG");
  return path;
}

}  // namespace corvane::ui::testing
