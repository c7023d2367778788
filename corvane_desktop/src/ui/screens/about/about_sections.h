#pragma once
// The display pieces of the About page, without state: the header card
// (application icon, two-colour word mark, "Desktop Agent · v1.27.3") and
// a section card (brand-blue icon and semi-bold title over its rows) with
// its kinds of row: a label/value row (label grey in a 140-px column, value
// selectable), a link row (icon, grey title in a 130-px column, the address
// without its scheme in brand blue and underlined, an open-in-new icon), a
// grey note, and small outlined action buttons in one row. GUI thread.
#include <QtWidgets/QFrame>

#include "ui/screens/about/about_texts.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace corvane::ui {

class AboutHeaderCard : public QFrame {
  Q_OBJECT
 public:
  explicit AboutHeaderCard(QWidget* parent = nullptr);
};

class AboutSection : public QFrame {
  Q_OBJECT
 public:
  AboutSection(const QString& objectName, const QString& icon, const QString& title, QWidget* parent = nullptr);
  // The value label (object name "<section>.<label>").
  QLabel* addInfo(const QString& label, const QString& value);
  QPushButton* addLink(const AboutLink& link);
  QLabel* addNote(const QString& text);
  QPushButton* addAction(const QString& objectName, const QString& icon, const QString& text);
  void addRow(QWidget* row);

 private:
  QVBoxLayout* rows_;
  QHBoxLayout* actions_ = nullptr;
};

}  // namespace corvane::ui
