#pragma once
// The heading every page starts with: the title (24 px bold, ink) and a
// muted line under it, at the page's top left with the page margins. Sets
// the page's layout when it has none. GUI thread.
#include <QtCore/QString>

class QWidget;
class QVBoxLayout;

namespace corvane::ui {

QVBoxLayout* addPageHeading(QWidget* page, const QString& title, const QString& subtitle);

}  // namespace corvane::ui
