#pragma once
// Small pieces the server wizards' step bodies share: a choice tile with a
// radio button or a check box, a caption and a description; the amber or
// blue box of a step that has nothing to list; a grey section heading.
// GUI thread.
#include <QtWidgets/QWidget>

class QAbstractButton;
class QLabel;
class QVBoxLayout;

namespace corvane::ui {

class WizardTile;

struct ChoiceTile {
  WizardTile* tile;
  QAbstractButton* button;  // a QRadioButton or a QCheckBox
  QLabel* caption;
  QLabel* description;
};
// `check`: a check box instead of a radio button. The button's accessible
// name is the caption.
ChoiceTile makeChoiceTile(const QString& objectName, const QString& caption, const QString& description,
                          bool check = false);
QWidget* noticeBox(const QString& objectName, const QColor& colour, const QString& icon, const QString& text);
QLabel* sectionHeading(const QString& text);
// A column without margins to build a step body in.
QVBoxLayout* bodyColumn(QWidget* body, int spacing = 12);

}  // namespace corvane::ui
