/*
 * Puts text on the system clipboard through Qt, doing nothing when Qt returns no clipboard.
 */
#include "ui/platform/clipboard.h"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>

namespace corvane::ui {

void QtClipboard::setText(const QString& text) {
  if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

}  // namespace corvane::ui
