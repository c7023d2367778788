/*
 * Shows a text it is given in a read-only, monospaced view with a Close button below. The
 * constructor does all the work: the text is set once, and the dialog neither reads the log nor
 * follows later changes to it. The widgets are children of the dialog and are deleted with it.
 */
#include "ui/screens/about/apply_log_dialog.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"

namespace corvane::ui {

ApplyLogDialog::ApplyLogDialog(const QString& text, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("about.applyLog"));
  setWindowTitle(QStringLiteral("Apply-update log"));
  setAccessibleName(QStringLiteral("Apply-update log"));
  setStyleSheet(QStringLiteral("QDialog { background: white; }"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(spacing::xl, spacing::xl, spacing::xl, spacing::l);
  column->setSpacing(spacing::m);
  auto* title = new QLabel(QStringLiteral("Apply-update log"), this);
  title->setObjectName(QStringLiteral("about.applyLog.title"));
  title->setFont(AppTheme::font(18, QFont::Bold));
  column->addWidget(title);
  view_ = new QPlainTextEdit(this);
  view_->setObjectName(QStringLiteral("about.applyLog.text"));
  view_->setAccessibleName(QStringLiteral("Apply log text"));
  view_->setReadOnly(true);
  // Must follow setReadOnly(), which sets the interaction flags itself and would overwrite these.
  view_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  QFont mono(QStringLiteral("Consolas"));
  mono.setFamilies({QStringLiteral("Consolas"), QStringLiteral("Menlo"), QStringLiteral("monospace")});
  // The hint lets Qt pick another fixed-width font when none of the named families is installed.
  mono.setStyleHint(QFont::Monospace);
  mono.setPointSize(11);
  view_->setFont(mono);
  view_->setPlainText(text);
  view_->setFixedWidth(600);
  view_->setMinimumHeight(320);
  column->addWidget(view_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("about.applyLog.close"));
  close->setAccessibleName(QStringLiteral("Close"));
  // Push buttons in a QDialog are auto-default, which would let Enter close the log while it is
  // being read.
  close->setAutoDefault(false);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(close);
  column->addLayout(buttons);
  // With the focus in the view, the keys scroll and select at once.
  view_->setFocus();
}

}  // namespace corvane::ui
