/*
 * Builds the common widgets of the server restore pages and turns restore point data into display
 * text. A page gets its column layout first, adds panels to it and fills those with labels and
 * buttons; the result box is itself put together from the same labels. Except for the column,
 * whose widgets hang under the page, the builders return widgets without a parent, so the caller
 * must add them to a layout or delete them. No state is kept between calls.
 */
#include "ui/screens/server_restore/server_restore_frame.h"

#include <QtCore/QDateTime>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include <chrono>

#include "ui/helpers/formats.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/tinted_box.h"

namespace corvane::ui {

// The page must not have a layout yet, since one is installed on it here. The column takes all
// width up to its maximum, and the two zero stretches share what is left: with 1000 px inside the
// margins it gets 880, with 60 on either side.
QVBoxLayout* addRestoreColumn(QWidget* page, const QString& prefix) {
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setObjectName(prefix + QStringLiteral(".scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setFocusPolicy(Qt::NoFocus);
  // Without a horizontal bar, content wider than the view would be cut off, so what goes into the
  // column has to wrap or shrink.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);
  auto* content = new QWidget;
  content->setProperty("page", true);
  content->setAttribute(Qt::WA_StyledBackground);
  scroll->setWidget(content);
  auto* centre = new QHBoxLayout(content);
  centre->setContentsMargins(spacing::xl, spacing::xl, spacing::xl, spacing::xl);
  auto* column = new QWidget;
  column->setObjectName(prefix + QStringLiteral(".column"));
  column->setMaximumWidth(880);
  centre->addStretch(0);
  centre->addWidget(column, 1);
  centre->addStretch(0);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing::l);
  layout->setAlignment(Qt::AlignTop);
  return layout;
}

QLabel* restoreLabel(const QString& name, const QString& text, int px, QFont::Weight weight, const QColor& colour) {
  auto* label = new QLabel(text);
  label->setObjectName(name);
  // Names and error texts can contain characters that look like markup; plain text shows them
  // literally.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(AppTheme::font(px, weight));
  // An invalid colour, the default, leaves the colour to the theme.
  if (colour.isValid()) label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colour.name()));
  return label;
}

// Any kind other than "filled" or "danger" falls through to a plain button with a brand-coloured
// icon.
QPushButton* restoreButton(const QString& name, const QString& text, const QString& kind, const QString& icon) {
  auto* button = new QPushButton(text);
  button->setObjectName(name);
  button->setAccessibleName(text);
  button->setCursor(Qt::PointingHandCursor);
  QColor iconColour = AppTheme::brand();
  if (kind == QStringLiteral("filled")) {
    button->setProperty("filled", true);
    iconColour = Qt::white;
  } else if (kind == QStringLiteral("danger")) {
    button->setProperty("danger", true);
    button->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; }").arg(AppTheme::error().name()));
    iconColour = AppTheme::error();
  }
  if (!icon.isEmpty()) button->setIcon(QIcon(iconPixmap(icon, 18, iconColour)));
  return button;
}

// The layout pointer is written unconditionally, so it must not be null.
QWidget* restorePanel(const QString& name, QVBoxLayout** layout) {
  auto* panel = new QWidget;
  panel->setObjectName(name);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing::l);
  *layout = column;
  return panel;
}

void layOutNow(QWidget* root) {
  for (QObject* child : root->children()) {
    auto* widget = qobject_cast<QWidget*>(child);
    // isHidden is true only for widgets hidden explicitly, so those whose page is not on screen
    // yet are still laid out.
    if (widget && !widget->isHidden() && !widget->isWindow()) layOutNow(widget);
  }
  // Its children's new size hints reach its layout; laying it out sizes them
  // at once (and their own layouts with them) and tells its parent's layout.
  if (QLayout* layout = root->layout()) layout->activate();
}

QString restorePointDate(const IsoTime& time) {
  // Anything below a millisecond is dropped, which does not show in a text that ends at the
  // minute.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time.time_since_epoch()).count();
  return formatLocalMinute(QDateTime::fromMSecsSinceEpoch(ms));
}

QString manifestText(const Json& map, const char* key) {
  if (!map.is_object()) return {};
  const auto it = map.find(key);
  // The type check comes before get, which would throw for a number or null; {"name": 5} gives an
  // empty text.
  return it != map.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

TintedBox* makeResultBox(const QString& prefix, bool success, const QString& title, const QString& line) {
  const QColor colour = success ? AppTheme::success() : AppTheme::error();
  auto* box = new TintedBox(colour, success ? QStringLiteral("check_circle") : QStringLiteral("error"));
  box->setObjectName(prefix + QStringLiteral(".resultBox"));
  // Exposes the outcome as a property, so it can be read without comparing colours or icons.
  box->setProperty("success", success);
  box->body()->addWidget(restoreLabel(prefix + QStringLiteral(".resultTitle"), title, 16, QFont::Bold, colour));
  box->body()->addWidget(restoreLabel(prefix + QStringLiteral(".resultLine"), line, 14, QFont::Normal, AppTheme::ink()));
  return box;
}

}  // namespace corvane::ui
