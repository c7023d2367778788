/*
 * Builds small widget groups that have no parent when they are created. The title row gets its
 * owner from the layout it is added to, while the choice button and the empty state belong to the
 * caller until placed. Object names come straight from the caller's prefix or name, so two uses
 * within one window need different ones. No signals are connected here; callers connect the
 * returned buttons themselves.
 */
#include "ui/screens/reports/reports_widgets.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

QToolButton* addTitleRow(QVBoxLayout* layout, const QString& title, const QString& subtitle, const QString& prefix) {
  auto* row = new QHBoxLayout;
  row->setSpacing(spacing::m);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(spacing::xs);
  auto* heading = named(textLabel(title, 24, QFont::Bold), prefix + QStringLiteral(".title"));
  texts->addWidget(heading);
  auto* sub = new QLabel(subtitle);
  sub->setTextFormat(Qt::PlainText);
  sub->setWordWrap(true);
  sub->setProperty("muted", true);
  texts->addWidget(sub);
  // The stretch of 1 gives the texts all spare width, which keeps the refresh button at the right
  // edge.
  row->addLayout(texts, 1);
  auto* refresh = new QToolButton;
  refresh->setObjectName(prefix + QStringLiteral(".refresh"));
  refresh->setToolTip(QStringLiteral("Refresh"));
  refresh->setAccessibleName(QStringLiteral("Refresh"));
  refresh->setAutoRaise(true);
  refresh->setFixedSize(40, 40);
  refresh->setIconSize(QSize(22, 22));
  refresh->setIcon(QIcon(iconPixmap(QStringLiteral("refresh"), 22, AppTheme::ink())));
  row->addWidget(refresh, 0, Qt::AlignTop);
  layout->addLayout(row);
  return refresh;
}

QPushButton* choiceButton(const QString& text, const QString& name) {
  auto* button = new QPushButton(text);
  button->setObjectName(name);
  button->setCheckable(true);
  // Inside a dialog a push button is auto-default unless told otherwise, and Enter could then
  // press it.
  button->setAutoDefault(false);
  // One arg() call fills both places: %1 is the ink colour, and %2, used twice, the brand colour.
  // Alpha 26 of 255 is about 10 per cent.
  button->setStyleSheet(QStringLiteral("QPushButton { padding: 5px 14px; border-radius: 14px; color: %1;"
                                       " font-weight: 500; }"
                                       " QPushButton:checked { background: rgba(6, 96, 193, 26); color: %2;"
                                       " border: 1px solid %2; font-weight: 600; }")
                            .arg(AppTheme::ink().name(), AppTheme::brand().name()));
  return button;
}

// `hint` must not be null, as it is written unchecked. The label it receives is empty and belongs
// to the returned box, so the pointer is valid only as long as the box lives.
QWidget* emptyState(const QString& name, const QString& icon, const QString& title, QLabel** hint) {
  auto* box = new QWidget;
  box->setObjectName(name);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(spacing::xl, 40, spacing::xl, 40);
  layout->setSpacing(spacing::s);
  layout->addWidget(iconLabel(icon, 40, AppTheme::muted()), 0, Qt::AlignHCenter);
  auto* heading = named(textLabel(title, 15, QFont::DemiBold), name + QStringLiteral(".title"));
  heading->setAlignment(Qt::AlignCenter);
  layout->addWidget(heading);
  auto* line = new QLabel;
  line->setObjectName(name + QStringLiteral(".hint"));
  line->setTextFormat(Qt::PlainText);
  line->setProperty("muted", true);
  line->setAlignment(Qt::AlignCenter);
  line->setWordWrap(true);
  layout->addWidget(line);
  *hint = line;
  return box;
}

}  // namespace corvane::ui
