/*
 * Adds a title and a subtitle to the end of a page's vertical layout and returns that layout, so
 * the caller can go on adding content below them.
 */
#include "ui/widgets/page_heading.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"

namespace corvane::ui {

QVBoxLayout* addPageHeading(QWidget* page, const QString& title, const QString& subtitle) {
  // A vertical layout the page already has keeps its own margins, spacing and alignment.
  auto* layout = qobject_cast<QVBoxLayout*>(page->layout());
  if (!layout) {
    layout = new QVBoxLayout(page);
    layout->setContentsMargins(spacing::page);
    layout->setSpacing(spacing::s);
    layout->setAlignment(Qt::AlignTop);
  }
  // The label's object name is built from the page's, so the page must be named before this call.
  auto* heading = named(textLabel(title, 24, QFont::Bold), page->objectName() + QStringLiteral(".title"));
  heading->setAccessibleName(title);
  layout->addWidget(heading);
  auto* sub = new QLabel(subtitle);
  sub->setTextFormat(Qt::PlainText);
  sub->setWordWrap(true);
  sub->setProperty("muted", true);
  sub->setMaximumWidth(720);
  layout->addWidget(sub);
  page->setAccessibleName(title);
  return layout;
}

}  // namespace corvane::ui
