/*
 * Shows one message at a time in a single reused label. showMessage() sets text and colour while
 * the bar is hidden, shows it, then starts the timer that hides it again; only the newest
 * message's timer is kept.
 */
#include "ui/widgets/message_bar.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

#include "ui/bridge/app_state_bridge.h"
#include "ui/theme/app_theme.h"

namespace corvane::ui {

namespace {

QColor colourOf(MessageKind kind) {
  switch (kind) {
    case MessageKind::success: return AppTheme::success();
    case MessageKind::warning: return AppTheme::warning();
    case MessageKind::error: return AppTheme::error();
    case MessageKind::neutral: break;
  }
  return AppTheme::ink();
}

}  // namespace

MessageBar::MessageBar(AppStateBridge& bridge, QWidget* parent) : QFrame(parent), bridge_(bridge) {
  setObjectName(QStringLiteral("messageBar"));
  setAccessibleName(QStringLiteral("Message"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(spacing::l, spacing::m, spacing::l, spacing::m);
  label_ = new QLabel;
  label_->setObjectName(QStringLiteral("messageBar.text"));
  // Keeps QLabel from taking tags in a message for markup.
  label_->setTextFormat(Qt::PlainText);
  label_->setWordWrap(true);
  label_->setStyleSheet(QStringLiteral("color: white;"));
  layout->addWidget(label_);
  hide();
}

void MessageBar::showMessage(const QString& text, MessageKind kind, std::chrono::milliseconds duration) {
  hide();  // shown again below: the host places the bar on each show
  kind_ = kind;
  label_->setText(text);
  setStyleSheet(QStringLiteral("QFrame#messageBar { background: %1; border-radius: 8px; }").arg(colourOf(kind).name()));
  show();
  // A 4 s message replaced after 3 s would otherwise hide its successor 1 s later.
  hideTimer_.cancel();
  hideTimer_ = bridge_.runAfter(duration, this, [this] { hide(); });
}

// Hiding leaves the label's text in place, so the last message is still answered after the bar has
// gone.
QString MessageBar::text() const { return isVisible() || !label_->text().isEmpty() ? label_->text() : QString(); }

}  // namespace corvane::ui
