#include "ui/widgets/page.h"

namespace corvane::ui {

Page::Page(PageContext& context, const QString& name, QWidget* parent) : QWidget(parent), context_(context) {
  setObjectName(name);
  setProperty("page", true);
  setAttribute(Qt::WA_StyledBackground);
  setAutoFillBackground(true);
  connect(&context_.bridge, &AppStateBridge::changed, this, [this](StateAreas areas) { syncAreas(areas); });
}

}  // namespace corvane::ui
