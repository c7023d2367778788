#pragma once
// WizardReviewStep: the last step of every wizard: the set's name field
// ("Backup Set Name", hint "e.g. Production VMs — Nightly"), a panel of
// rows (icon, label in a 130-px column, wrapping value; dividers between
// rows) and an optional note in the warning colour. The field starts with
// the initial name when the step is built and keeps whatever is typed
// after that; every edit goes to onNameChanged. A failed save is shown in
// red under the rows until the next attempt. Objects "wizard.review.name",
// "wizard.review.rows", "wizard.review.row.<i>" (value label
// ".value"), "wizard.review.note", "wizard.review.failure". GUI thread.
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>
#include <vector>

class QFrame;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace corvane::ui {

class TintedBox;

struct ReviewItem {
  QString label;
  QString value;
  QString icon;
};

class WizardReviewStep : public QWidget {
  Q_OBJECT
 public:
  explicit WizardReviewStep(const QString& initialName, QWidget* parent = nullptr);

  // Rows and note are redrawn in place; the name field is left alone.
  void setItems(const std::vector<ReviewItem>& items);
  void setNote(const std::optional<QString>& note);
  void setFailure(const std::optional<QString>& failure);
  QLineEdit* nameField() const { return name_; }
  std::function<void(const QString&)> onNameChanged;

 private:
  struct Row {
    QWidget* row;
    QFrame* divider;
    QLabel* icon;
    QLabel* label;
    QLabel* value;
    QString iconName;
  };
  QLineEdit* name_;
  QFrame* panel_;
  QVBoxLayout* rows_;
  std::vector<Row> rowWidgets_;
  TintedBox* note_;
  QLabel* noteText_;
  QLabel* failure_;
};

}  // namespace corvane::ui
