/*
 * Builds the start-up picture once, in the constructor: a centred column of shield, word mark and
 * progress ring. The layout owns the arrangement, and the bridge is only passed on to the ring.
 */
#include "ui/app/splash_screen.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/progress_ring.h"

namespace corvane::ui {

SplashScreen::SplashScreen(AppStateBridge& bridge, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("splash"));
  setAccessibleName(QStringLiteral("Corvane is starting"));
  setProperty("page", true);
  // A QWidget subclass doesn't paint a style sheet background by itself; this attribute makes it
  // do so.
  setAttribute(Qt::WA_StyledBackground);
  auto* layout = new QVBoxLayout(this);
  layout->setAlignment(Qt::AlignCenter);
  // With no default spacing, the 16 and 24 px added below are the exact gaps.
  layout->setSpacing(0);
  auto* shield = iconLabel(QStringLiteral("shield"), 64, AppTheme::brand());
  layout->addWidget(shield, 0, Qt::AlignHCenter);
  layout->addSpacing(16);
  auto* mark = new QLabel(QStringLiteral("<span style=\"color:%1\">%2</span><span style=\"color:%3\">%4</span>")
                              .arg(AppTheme::brand().name(), QLatin1String(kWordMarkFirst), AppTheme::ink().name(),
                                   QLatin1String(kWordMarkRest)));
  mark->setObjectName(QStringLiteral("splash.wordMark"));
  mark->setTextFormat(Qt::RichText);
  mark->setFont(AppTheme::font(24, QFont::Bold));
  // The label's text is markup, so the name is given separately for screen readers.
  mark->setAccessibleName(QStringLiteral("Corvane"));
  layout->addWidget(mark, 0, Qt::AlignHCenter);
  layout->addSpacing(24);
  auto* ring = new ProgressRing(bridge, 32);
  ring->setObjectName(QStringLiteral("splash.progress"));
  layout->addWidget(ring, 0, Qt::AlignHCenter);
}

}  // namespace corvane::ui
