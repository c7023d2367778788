#pragma once
// The small pieces the account pages share: the error banner (light red box,
// red 13-px text), the button that shows a spinner in place of its label
// while busy, the "OR" divider, the Google button, the logo with the word
// mark, the version line, a labelled text field and the pages' centred
// scrolling column. GUI thread.
#include <QtWidgets/QFrame>
#include <QtWidgets/QPushButton>

#include "ui/widgets/page.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace corvane::ui {

class AppStateBridge;
class ProgressRing;

class ErrorBanner : public QFrame {
  Q_OBJECT
 public:
  explicit ErrorBanner(const QString& objectName, QWidget* parent = nullptr);
  // Shows the text, or hides the banner for an empty one.
  void setMessage(const QString& text);
  QString message() const;

 private:
  QLabel* label_;
};

class BusyButton : public QPushButton {
  Q_OBJECT
 public:
  BusyButton(AppStateBridge& bridge, const QString& text, const QString& objectName, QWidget* parent = nullptr);
  // Busy: disabled, and a small spinner in place of the label.
  void setBusy(bool busy);
  bool isBusy() const { return busy_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString text_;
  QIcon icon_;
  ProgressRing* ring_;
  bool busy_ = false;
};

// "Continue with Google": full width, 44 px, outlined, a "G" in Google blue.
BusyButton* makeGoogleButton(AppStateBridge& bridge, const QString& objectName);
// A divider line with "OR" in its middle.
QWidget* makeOrDivider();
// The logo (a shield when the image is missing) over the bold word mark.
QWidget* makeBrandHeader(int logoPx);
// A flat button that reads as a link ("Forgot password?", "Sign up"): no
// border or fill, a brand outline while it has the focus.
QPushButton* makeLinkButton(const QString& text, const QString& objectName);
// "Corvane v1.27.3" in small grey type.
QLabel* makeVersionLine(const QString& objectName);
// The page's column (makeCentredColumn), its area staying a Tab stop unlike
// other pages': it takes the window's first focus, so no field shows a caret
// before the user picks one.
ScrollingColumn makeAccountColumn(const QString& prefix, QMargins margins, int width, int gap);
// A label over a field; the label is the field's buddy and accessible name.
QLineEdit* addLabelledField(QVBoxLayout* layout, const QString& label, const QString& objectName,
                            bool password = false);
// A 22-px bold title and a grey line under it.
void addStepTitle(QVBoxLayout* layout, const QString& title, const QString& subtitle, const QString& objectPrefix);

}  // namespace corvane::ui
