/*
 * Provides the frame for a question that must be answered by a button: a title row, an empty body
 * and a button row, which the caller fills before showing it. Each button marks the decision as
 * made and finishes the dialog with its own code. Closing the window finishes it with noChoice if
 * no decision was made, and Escape is swallowed. On being shown, a dialog of fixed width
 * recomputes its height from its wrapped texts.
 */
#include "ui/widgets/decision_dialog.h"

#include <QtGui/QCloseEvent>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

DecisionDialog::DecisionDialog(const QString& objectName, const QString& title, QWidget* parent) : QDialog(parent) {
  setObjectName(objectName);
  setWindowTitle(title);
  setAccessibleName(title);
  setStyleSheet(QStringLiteral("QDialog { background: white; }"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(spacing::xl, spacing::xl, spacing::xl, spacing::l);
  outer->setSpacing(spacing::l);
  titleRow_ = new QHBoxLayout;
  titleRow_->setSpacing(spacing::m);
  auto* titleLabel = named(textLabel(title, 18, QFont::Bold), objectName + QStringLiteral(".title"));
  titleRow_->addWidget(titleLabel, 1);
  outer->addLayout(titleRow_);
  body_ = new QVBoxLayout;
  body_->setSpacing(spacing::s);
  outer->addLayout(body_);
  outer->addStretch(1);
  buttons_ = new QHBoxLayout;
  buttons_->setSpacing(spacing::s);
  buttons_->addStretch(1);
  outer->addLayout(buttons_);
}

// The square leaves 8 px around the icon on each side: the default 24 px icon sits on a 40 px
// square. Each call inserts another square at the front of the row, so call it once.
void DecisionDialog::setTitleIcon(const QString& icon, const QColor& tint, int px) {
  auto* square = new QLabel;
  square->setFixedSize(px + 16, px + 16);
  square->setAlignment(Qt::AlignCenter);
  square->setPixmap(iconPixmap(icon, px, tint));
  QColor bg = tint;
  // 28 of 255 is about 11 percent opacity, so the square is a pale shade of the icon's own colour.
  bg.setAlpha(28);
  square->setStyleSheet(QStringLiteral("background: rgba(%1,%2,%3,%4); border-radius: 8px;")
                            .arg(bg.red()).arg(bg.green()).arg(bg.blue()).arg(bg.alpha()));
  square->setAccessibleName(icon);
  titleRow_->insertWidget(0, square);
}

// The object name is built from the button text: "Keep" in a dialog named "conflict" becomes
// "conflict.Keep". Two buttons with the same text would therefore share a name.
QPushButton* DecisionDialog::addButton(const QString& text, int code, const QString& kind, const QString& icon) {
  auto* button = new QPushButton(text);
  button->setObjectName(objectName() + QStringLiteral(".") + text);
  button->setAccessibleName(text);
  // QDialog lets Enter press an auto-default button; switching that off keeps Enter in a body
  // field from taking a decision.
  button->setAutoDefault(false);
  // The kind itself is the name of a dynamic property set to true, so "danger" sets the property
  // `danger`.
  if (!kind.isEmpty()) button->setProperty(kind.toUtf8().constData(), true);
  if (!icon.isEmpty()) {
    const QColor color = kind == QStringLiteral("filled") ? QColor(Qt::white) : AppTheme::brand();
    button->setIcon(QIcon(iconPixmap(icon, 18, color)));
  }
  connect(button, &QPushButton::clicked, this, [this, code] {
    // Set before done(), so that a close event arriving while the dialog finishes cannot replace
    // `code` with noChoice.
    chosen_ = true;
    done(code);
  });
  buttons_->addWidget(button);
  return button;
}

void DecisionDialog::addText(const QString& text, bool muted, int px) {
  auto* label = wrappedLabel(text, px);
  if (muted) label->setProperty("muted", true);
  body_->addWidget(label);
}

void DecisionDialog::fitHeightToWidth() {
  // Equal minimum and maximum width means the width is fixed; otherwise there is no single width
  // to compute a height for.
  if (minimumWidth() != maximumWidth() || !layout() || !layout()->hasHeightForWidth()) return;
  ensurePolished();
  // Style sheets can change fonts and padding, so the children are polished and the layout's
  // cached sizes dropped before measuring.
  for (QWidget* child : findChildren<QWidget*>()) child->ensurePolished();
  layout()->invalidate();
  setMinimumHeight(layout()->totalHeightForWidth(width()));
  resize(width(), minimumHeight());
}

void DecisionDialog::showEvent(QShowEvent* event) {
  fitHeightToWidth();
  QDialog::showEvent(event);
}

void DecisionDialog::keyPressEvent(QKeyEvent* event) {
  // Escape is a click outside by keyboard: it decides nothing.
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

// QDialog's own handler would reject with code 0, which could equal a button's code, so it is not
// called here.
void DecisionDialog::closeEvent(QCloseEvent* event) {
  event->accept();
  if (!chosen_) {
    chosen_ = true;
    done(noChoice);
  }
}

}  // namespace corvane::ui
