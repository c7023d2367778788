#pragma once
// shoot(widget, "settings/running"): lays the widget out at a fixed size
// (`size`, else its current size, else its size hint), paints it and writes
// <build>/screenshots/<test executable>/<name>.png; answers the path. The
// build folder comes from CORVANE_BUILD_DIR (set by CTest), else the
// current folder. GUI thread.
#include <QtCore/QSize>
#include <QtCore/QString>

class QWidget;

namespace corvane::ui::testing {

QString shoot(QWidget* widget, const QString& name, QSize size = {});

}  // namespace corvane::ui::testing
