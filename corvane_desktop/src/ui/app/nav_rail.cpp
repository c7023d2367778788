/*
 * Builds the column of navigation buttons and keeps their look in step with the selection. A click
 * emits the item's index and the owner answers with setSelected(), which checks the button and
 * repaints every icon. The item list, the button list and the group ids share one index, so they
 * must be filled in the same order.
 */
#include "ui/app/nav_rail.h"

#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/app/splash_screen.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/status_dot.h"

namespace corvane::ui {

// Keeps its own copy of the items, because the icon names are needed again at every repaint.
NavRail::NavRail(const std::vector<NavItem>& items, QWidget* parent) : QFrame(parent), items_(items) {
  setObjectName(QStringLiteral("rail"));
  setAccessibleName(QStringLiteral("Navigation"));
  setFixedWidth(96);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, spacing::s);
  layout->setSpacing(0);

  auto* logoBox = new QVBoxLayout;
  logoBox->setContentsMargins(spacing::s, spacing::l, spacing::s, spacing::l);
  logoBox->setSpacing(spacing::xs);
  logo_ = new QLabel;
  logo_->setObjectName(QStringLiteral("shell.logo"));
  logo_->setAccessibleName(QStringLiteral("Corvane logo"));
  logo_->setAlignment(Qt::AlignCenter);
  logoBox->addWidget(logo_, 0, Qt::AlignHCenter);
  caption_ = new QLabel(QStringLiteral("Corvane"));
  caption_->setObjectName(QStringLiteral("shell.logoCaption"));
  caption_->setFont(AppTheme::font(13, QFont::Bold));
  caption_->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::brand().name()));
  logoBox->addWidget(caption_, 0, Qt::AlignHCenter);
  layout->addLayout(logoBox);

  auto* divider = new QFrame;
  divider->setProperty("divider", true);
  layout->addWidget(divider);
  layout->addSpacing(spacing::s);

  group_ = new QButtonGroup(this);
  // Exclusive: checking one button unchecks the one before, so setSelected() has nothing to clear.
  group_->setExclusive(true);
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const NavItem& item = items_[i];
    auto* button = new QToolButton;
    button->setObjectName(QStringLiteral("nav.") + item.identifier);
    button->setAccessibleName(item.label);
    button->setText(item.label);
    button->setCheckable(true);
    button->setProperty("navItem", true);
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setFixedSize(80, 60);
    group_->addButton(button, static_cast<int>(i));
    buttons_.push_back(button);
    layout->addWidget(button, 0, Qt::AlignHCenter);
    layout->addSpacing(spacing::xs);
  }
  // Done after the buttons are in the layout, which has made them children of the rail:
  // setTabOrder() needs both widgets in the same window.
  for (std::size_t i = 1; i < buttons_.size(); ++i) setTabOrder(buttons_[i - 1], buttons_[i]);
  // idClicked reports clicks only, not setChecked(), so a selection set from code does not come
  // back as a signal.
  connect(group_, &QButtonGroup::idClicked, this, [this](int id) { emit selected(id); });
  layout->addStretch(1);

  dot_ = new StatusDot(10);
  dot_->setObjectName(QStringLiteral("shell.statusDot"));
  dot_->setAccessibleName(QStringLiteral("Backup status"));
  layout->addWidget(dot_, 0, Qt::AlignHCenter);
  layout->addSpacing(spacing::m);
  // No button is checked yet, so all icons start muted until the first setSelected().
  paintButtons();
}

// An index out of range leaves the checked button as it is and only repaints.
void NavRail::setSelected(int index) {
  if (index >= 0 && index < static_cast<int>(buttons_.size())) buttons_[index]->setChecked(true);
  paintButtons();
}

void NavRail::setLogoCaptionVisible(bool visible) { caption_->setVisible(visible); }

void NavRail::paintButtons() {
  // Selected: 24-px brand icon; others 22-px muted (the font has one form of each icon).
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    const bool on = buttons_[i]->isChecked();
    buttons_[i]->setIcon(QIcon(iconPixmap(items_[i].icon, on ? 24 : 22, on ? AppTheme::brand() : AppTheme::muted())));
    // The icon area stays 24 px for both sizes, so the label does not shift when the selection
    // moves.
    buttons_[i]->setIconSize(QSize(24, 24));
  }
}

}  // namespace corvane::ui
