/*
 * Keeps a notice in two labels whose text and visibility are its whole state. It starts hidden;
 * present() fills the labels and shows it, and the button runs the same dismiss() that callers
 * use.
 */
#include "ui/widgets/notice_box.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/widgets/tinted_box.h"

namespace corvane::ui {

NoticeBox::NoticeBox(const QString& name, QMargins margins, QWidget* parent) : QWidget(parent) {
  setObjectName(name);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(margins);
  auto* box = new TintedBox(AppTheme::error(), QStringLiteral("error_outline"));
  outer->addWidget(box);
  title_ = named(wrappedLabel(QString(), 14, QFont::DemiBold), name + QStringLiteral(".title"));
  box->body()->addWidget(title_);
  text_ = named(wrappedLabel(QString(), 13), name + QStringLiteral(".text"));
  // Lets the user select the reason and copy it.
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  box->body()->addWidget(text_);
  dismiss_ = named(pushButton(QStringLiteral("Dismiss"), QStringLiteral("quiet")), name + QStringLiteral(".dismiss"));
  dismiss_->setAccessibleName(QStringLiteral("Dismiss"));
  connect(dismiss_, &QPushButton::clicked, this, &NoticeBox::dismiss);
  // Relies on TintedBox having a QHBoxLayout, which static_cast does not check. The button stands
  // at the top, beside the title, however long the reason gets.
  static_cast<QHBoxLayout*>(box->layout())->addWidget(dismiss_, 0, Qt::AlignTop);
  hide();
}

void NoticeBox::present(const QString& title, const QString& text) {
  title_->setText(title);
  text_->setText(text);
  setAccessibleName(title);
  show();
}

// The texts stay, so title() and text() still answer the last notice.
void NoticeBox::dismiss() { hide(); }

QString NoticeBox::title() const { return title_->text(); }

QString NoticeBox::text() const { return text_->text(); }

}  // namespace corvane::ui
