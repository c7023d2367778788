/*
 * Builds a fixed banner in the constructor and then has one action, copying the address. The
 * button and outside callers both go through copyToClipboard(), which writes to the clipboard and
 * reports through the presenter. Both are held by reference, so they must outlive the banner.
 */
#include "ui/widgets/missing_dependency_banner.h"

#include <QtGui/QFontDatabase>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/platform/clipboard.h"
#include "ui/platform/presenter.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

// An empty label is replaced here once, so the message after copying always has a subject.
MissingDependencyBanner::MissingDependencyBanner(const QString& message, const QString& downloadUrl,
                                                 Clipboard& clipboard, Presenter& presenter, const QString& copyLabel,
                                                 QWidget* parent)
    : QFrame(parent),
      url_(downloadUrl),
      copyLabel_(copyLabel.isEmpty() ? QStringLiteral("Download link") : copyLabel),
      clipboard_(clipboard),
      presenter_(presenter) {
  setObjectName(QStringLiteral("missingDependency"));
  setAccessibleName(message);
  const QColor amber = AppTheme::warning();
  // The rule names this one frame because QLabel is a QFrame too: a plain QFrame rule would draw
  // the border around the labels inside as well. Each arg() fills every place of its number, so
  // three values serve both colours: 200, 150, 0 gives rgba(200,150,0,20) and rgba(200,150,0,110).
  setStyleSheet(QStringLiteral("QFrame#missingDependency { background: rgba(%1,%2,%3,20); border: 1px solid rgba(%1,%2,%3,110);"
                               " border-radius: 12px; }")
                    .arg(amber.red()).arg(amber.green()).arg(amber.blue()));
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(spacing::l, spacing::l, spacing::l, spacing::l);
  outer->setSpacing(spacing::m);
  outer->addWidget(iconLabel(QStringLiteral("warning"), 22, amber), 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(spacing::m);
  auto* text = new QLabel(QStringLiteral("<p style=\"line-height:150%\">%1</p>").arg(message.toHtmlEscaped()));
  text->setObjectName(QStringLiteral("missingDependency.message"));
  text->setTextFormat(Qt::RichText);  // the message is escaped: only the line height is markup
  text->setWordWrap(true);
  text->setProperty("muted", true);
  column->addWidget(text);

  auto* field = new QFrame;
  field->setObjectName(QStringLiteral("missingDependency.field"));
  // The dot in the object name has to be escaped, or the style sheet would read ".field" as a
  // class selector and the rule would not match.
  field->setStyleSheet(QStringLiteral("QFrame#missingDependency\\.field { background: white; border: 1px solid %1;"
                                      " border-radius: 8px; }")
                           .arg(AppTheme::border().name()));
  auto* row = new QHBoxLayout(field);
  row->setContentsMargins(spacing::m, spacing::xs, spacing::xs, spacing::xs);
  auto* link = new QLabel(downloadUrl);
  link->setObjectName(QStringLiteral("missingDependency.url"));
  // Shows the address character for character, even if it holds something that looks like a tag.
  link->setTextFormat(Qt::PlainText);
  link->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(11);
  link->setFont(mono);
  link->setAccessibleName(QStringLiteral("Download address"));
  row->addWidget(link, 1);
  auto* copy = new QToolButton;
  copy->setObjectName(QStringLiteral("missingDependency.copy"));
  copy->setToolTip(QStringLiteral("Copy link"));
  // The button has only an icon, so this name is what a screen reader can announce.
  copy->setAccessibleName(QStringLiteral("Copy link"));
  copy->setAutoRaise(true);
  copy->setIcon(QIcon(iconPixmap(QStringLiteral("content_copy"), 18, AppTheme::brand())));
  connect(copy, &QToolButton::clicked, this, [this] { copyToClipboard(); });
  row->addWidget(copy);
  column->addWidget(field);
  outer->addLayout(column, 1);
}

void MissingDependencyBanner::copyToClipboard() {
  clipboard_.setText(url_);
  // The address is copied in any case; only the message depends on the banner being seen.
  // isVisible() is also false when a parent is hidden, so a banner on a page that is not shown
  // stays silent.
  if (isVisible()) {
    presenter_.showMessage(copyLabel_ + QStringLiteral(" copied to clipboard"), MessageKind::neutral,
                           std::chrono::seconds(2));
  }
}

}  // namespace corvane::ui
