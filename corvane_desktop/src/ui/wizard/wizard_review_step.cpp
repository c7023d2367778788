/*
 * Shows the last wizard step: an editable name above a list of rows, with a failure text and a
 * note that appear on demand. The constructor builds the fixed frame once, and the setters only
 * change texts and visibility in it. Rows are created when first needed and then reused. Typing in
 * the name field goes out through onNameChanged, and no setter writes to that field.
 */
#include "ui/wizard/wizard_review_step.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/tinted_box.h"
#include "ui/wizard/wizard_tile.h"

namespace corvane::ui {

WizardReviewStep::WizardReviewStep(const QString& initialName, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("wizard.review"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* caption = wizardText(QStringLiteral("Backup Set Name"), 12, QFont::DemiBold, true);
  column->addWidget(caption);
  column->addSpacing(spacing::xs + 2);
  name_ = new QLineEdit(initialName);
  name_->setObjectName(QStringLiteral("wizard.review.name"));
  name_->setAccessibleName(QStringLiteral("Backup Set Name"));
  name_->setPlaceholderText(QStringLiteral("e.g. Production VMs — Nightly"));
  caption->setBuddy(name_);
  // textEdited fires for the user's typing only, so a setText from code would not reach
  // onNameChanged.
  connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (onNameChanged) onNameChanged(text);
  });
  column->addWidget(name_);
  column->addSpacing(18);

  panel_ = new QFrame;
  panel_->setObjectName(QStringLiteral("wizard.review.rows"));
  // The dots of the object name are escaped because a plain dot starts a class selector in a style
  // sheet. Selecting by name also keeps the border off the labels inside, which are QFrames
  // themselves.
  panel_->setStyleSheet(QStringLiteral("QFrame#wizard\\.review\\.rows { background: %1; border: 1px solid %2;"
                                       " border-radius: 10px; } QFrame#wizard\\.review\\.rows QLabel { background: transparent; }")
                            .arg(AppTheme::surface().name(), AppTheme::border().name()));
  // Keeps the panel from collapsing to a thin line while it has no rows.
  panel_->setMinimumHeight(24);
  rows_ = new QVBoxLayout(panel_);
  rows_->setContentsMargins(spacing::m, spacing::xs, spacing::m, spacing::xs);
  rows_->setSpacing(0);
  column->addWidget(panel_);

  failure_ = wizardText(QString(), 12, QFont::Medium, false, true);
  failure_->setObjectName(QStringLiteral("wizard.review.failure"));
  failure_->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::error().name()));
  failure_->hide();
  column->addSpacing(spacing::s);
  column->addWidget(failure_);

  // Completes the spacing added above the failure text: while that text is hidden, the rows and
  // the note are 14 px apart in total.
  column->addSpacing(14 - spacing::s);
  note_ = new TintedBox(AppTheme::warning(), QStringLiteral("info"));
  note_->setObjectName(QStringLiteral("wizard.review.note"));
  // The Part's alphas: border 80, background 20 of 255.
  note_->setStyleSheet(QStringLiteral("QFrame#wizard\\.review\\.note { background: rgba(245,158,11,20);"
                                      " border: 1px solid rgba(245,158,11,80); border-radius: 10px; }"
                                      " QFrame#wizard\\.review\\.note QLabel { background: transparent; }"));
  noteText_ = wizardText(QString(), 12, QFont::Normal, true, true);
  note_->body()->addWidget(noteText_);
  noteText_->setObjectName(QStringLiteral("wizard.review.note.text"));
  note_->hide();
  column->addWidget(note_);
  column->addStretch(1);
}

// Works in two passes: the first adds rows until there are enough, the second fills or hides each
// one. Going from five items to three hides rows 3 and 4, and a later call with four shows row 3
// again with new texts. Rows are never removed, so their index and object name stay fixed.
void WizardReviewStep::setItems(const std::vector<ReviewItem>& items) {
  while (rowWidgets_.size() < items.size()) {
    const std::size_t index = rowWidgets_.size();
    Row r{};
    r.divider = new QFrame;
    r.divider->setProperty("divider", true);
    rows_->addWidget(r.divider);
    r.row = new QWidget;
    r.row->setObjectName(QStringLiteral("wizard.review.row.%1").arg(index));
    auto* line = new QHBoxLayout(r.row);
    line->setContentsMargins(0, spacing::s + 2, 0, spacing::s + 2);
    line->setSpacing(spacing::s);
    r.icon = new QLabel;
    r.icon->setFixedSize(16, 16);
    line->addWidget(r.icon, 0, Qt::AlignTop);
    r.label = wizardText(QString(), 12, QFont::DemiBold, true);
    r.label->setFixedWidth(130);
    line->addWidget(r.label, 0, Qt::AlignTop);
    r.value = wizardText(QString(), 12, QFont::Medium, false, true);
    r.value->setObjectName(r.row->objectName() + QStringLiteral(".value"));
    r.value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->addWidget(r.value, 1);
    rows_->addWidget(r.row);
    // Row holds plain pointers; the widgets belong to the panel through its layout, so the vector
    // may move its entries freely.
    rowWidgets_.push_back(r);
  }
  for (std::size_t i = 0; i < rowWidgets_.size(); ++i) {
    Row& r = rowWidgets_[i];
    const bool shown = i < items.size();
    r.row->setVisible(shown);
    // The divider sits above its row, so the first row shows none.
    r.divider->setVisible(shown && i > 0);
    if (!shown) continue;
    const ReviewItem& item = items[i];
    // The pixmap is made again only when the icon name differs from the one last drawn in this
    // row. A new row starts with an empty name, so an item without an icon gets no pixmap.
    if (r.iconName != item.icon) {
      r.icon->setPixmap(iconPixmap(item.icon, 16, AppTheme::muted()));
      r.iconName = item.icon;
    }
    r.label->setText(item.label);
    r.value->setText(item.value);
    r.value->setAccessibleName(item.label);
  }
}

void WizardReviewStep::setNote(const std::optional<QString>& note) {
  noteText_->setText(note.value_or(QString()));
  // Visibility follows the optional, not the text: nullopt hides the box, while a present but
  // empty string still shows it.
  note_->setVisible(note.has_value());
}

void WizardReviewStep::setFailure(const std::optional<QString>& failure) {
  failure_->setText(failure.value_or(QString()));
  // The text stays until a caller passes nullopt; nothing in this class clears it by itself.
  failure_->setVisible(failure.has_value());
}

}  // namespace corvane::ui
