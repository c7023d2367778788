/*
 * Builds the shared pieces of the encryption pages: a tinted status banner, a row with an icon,
 * texts and an optional control, a card with a heading, and a styled button. The banner is laid
 * out once and then recoloured and refilled through setState, while a tile takes its content at
 * construction and can change its description later. Parts inside them are named after the given
 * object name with a suffix such as ".title", so they can be found by name. Widgets made without a
 * parent get one when their layout is installed on or added to a widget.
 */
#include "ui/screens/encryption/encryption_widgets.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

// ---- StatusBanner

StatusBanner::StatusBanner(const QString& objectName, QWidget* parent) : QFrame(parent) {
  setObjectName(objectName);
  // The style sheet in setState selects on this property. QLabel is itself a QFrame, so a plain
  // QFrame rule would draw the border around the icon and the texts too.
  setProperty("statusBanner", true);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(spacing::l, spacing::m, spacing::l, spacing::m);
  row->setSpacing(spacing::m);
  icon_ = new QLabel;
  icon_->setFixedSize(28, 28);
  row->addWidget(icon_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(spacing::xs);
  title_ = new QLabel;
  title_->setObjectName(objectName + QStringLiteral(".title"));
  // Plain text keeps Qt from reading a string with tags in it as rich text.
  title_->setTextFormat(Qt::PlainText);
  title_->setFont(AppTheme::font(15, QFont::Bold));
  text_ = new QLabel;
  text_->setObjectName(objectName + QStringLiteral(".text"));
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  text_->setFont(AppTheme::font(13));
  column->addWidget(title_);
  column->addWidget(text_);
  row->addLayout(column, 1);
  button_ = new QPushButton;
  button_->setObjectName(objectName + QStringLiteral(".button"));
  button_->setProperty("filled", true);
  // Stays hidden until setState is given a button text.
  button_->hide();
  row->addWidget(button_, 0, Qt::AlignVCenter);
}

// Derives the whole look from one colour and can be called again for each new state, as every call
// replaces the former style, texts and button.
void StatusBanner::setState(const QColor& colour, const QString& icon, const QString& title, const QString& text,
                            const QString& buttonText) {
  colour_ = colour;
  // The alpha values count to 255: 22 is a tint of about 9 percent and 110 a border of about 43
  // percent. The labels are made transparent so that the tint shows through them.
  setStyleSheet(QStringLiteral("QFrame[statusBanner=\"true\"] { background: rgba(%1,%2,%3,22); border: 1px solid "
                               "rgba(%1,%2,%3,110); border-radius: 10px; } QLabel { background: transparent; }")
                    .arg(colour.red()).arg(colour.green()).arg(colour.blue()));
  icon_->setPixmap(iconPixmap(icon, 28, colour));
  title_->setText(title);
  // A factor of 135 divides the colour's brightness by 1.35, which keeps the title readable on a
  // pale tint of the same colour.
  title_->setStyleSheet(QStringLiteral("color: %1;").arg(colour.darker(135).name()));
  text_->setText(text);
  setAccessibleName(title);
  setAccessibleDescription(text);
  button_->setText(buttonText);
  button_->setAccessibleName(buttonText);
  // An empty text takes the button out of the row, so a state without an action needs no other
  // call.
  button_->setVisible(!buttonText.isEmpty());
}

QString StatusBanner::title() const { return title_->text(); }
QString StatusBanner::text() const { return text_->text(); }

// ---- ActionTile

ActionTile::ActionTile(const QString& objectName, const QString& icon, const QString& title,
                       const QString& description, QWidget* control, QWidget* parent)
    : QWidget(parent), control_(control) {
  setObjectName(objectName);
  setAccessibleName(title);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(spacing::m);
  divider_ = new QFrame;
  divider_->setProperty("divider", true);
  divider_->setFrameShape(QFrame::NoFrame);
  outer->addWidget(divider_);
  auto* row = new QHBoxLayout;
  row->setSpacing(spacing::m);
  row->addWidget(iconLabel(icon, 22, AppTheme::brand()), 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(spacing::xs);
  title_ = new QLabel(title);
  title_->setObjectName(objectName + QStringLiteral(".title"));
  title_->setTextFormat(Qt::PlainText);
  title_->setFont(AppTheme::font(14, QFont::DemiBold));
  description_ = new QLabel(description);
  description_->setObjectName(objectName + QStringLiteral(".description"));
  description_->setTextFormat(Qt::PlainText);
  description_->setWordWrap(true);
  description_->setFont(AppTheme::font(13));
  description_->setProperty("muted", true);
  column->addWidget(title_);
  column->addWidget(description_);
  row->addLayout(column, 1);
  // The control may be null for a tile that only informs. Otherwise the tile becomes its parent
  // and deletes it, so the caller must not.
  if (control) {
    // Replaces a name the control already had, such as the one from makeButton, so a screen reader
    // says what the tile is about.
    control->setAccessibleName(title);
    row->addWidget(control, 0, Qt::AlignVCenter);
  }
  outer->addLayout(row);
  extra_ = new QVBoxLayout;
  // The indent goes past the 22 pixel icon, so widgets added below line up under the texts and not
  // under the icon.
  extra_->setContentsMargins(34, 0, 0, 0);
  extra_->setSpacing(spacing::s);
  outer->addLayout(extra_);
}

void ActionTile::setDescription(const QString& text) { description_->setText(text); }
QString ActionTile::description() const { return description_->text(); }

// The card comes back without a parent, so the caller must place it. `body` must not be null: it
// receives the card's layout, which already holds the heading, so added content follows below. An
// invalid outline leaves the look to the "card" property.
QFrame* makeCard(const QString& objectName, const QString& heading, QVBoxLayout** body, const QColor& outline) {
  auto* card = new QFrame;
  card->setObjectName(objectName);
  card->setProperty("card", true);
  if (outline.isValid()) {
    // The rule names this one object, so frames and labels inside the card do not inherit its
    // border.
    card->setStyleSheet(QStringLiteral("QFrame#%1 { background: white; border: 1px solid %2; border-radius: 12px; }")
                            .arg(objectName, outline.name()));
  }
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(spacing::xl, spacing::l, spacing::xl, spacing::l);
  layout->setSpacing(spacing::m);
  auto* title = new QLabel(heading);
  title->setObjectName(objectName + QStringLiteral(".heading"));
  title->setTextFormat(Qt::PlainText);
  title->setFont(AppTheme::font(16, QFont::Bold));
  if (outline.isValid()) title->setStyleSheet(QStringLiteral("color: %1; border: none;").arg(outline.name()));
  layout->addWidget(title);
  *body = layout;
  return card;
}

// Kinds other than "filled" and "danger" give a plain button without an error. The button has no
// parent until the caller adds it to a layout or sets one.
QPushButton* makeButton(const QString& objectName, const QString& text, const QString& kind) {
  auto* button = new QPushButton(text);
  button->setObjectName(objectName);
  button->setAccessibleName(text);
  if (kind == QStringLiteral("filled")) button->setProperty("filled", true);
  if (kind == QStringLiteral("danger")) {
    // The danger look needs its own disabled colours, because the first rule would otherwise keep
    // a disabled button in the error colour.
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: 1px solid %1; background: white; }"
                                         " QPushButton:disabled { color: %2; border-color: %3; }")
                              .arg(AppTheme::error().name(), AppTheme::muted().name(), AppTheme::border().name()));
  }
  return button;
}

}  // namespace corvane::ui
