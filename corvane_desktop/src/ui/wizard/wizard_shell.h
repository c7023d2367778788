#pragma once
// WizardShell: the modal frame every server and AI backup wizard lives in:
// a header (icon, title, subtitle, a close cross), a rail of numbered steps
// on the left, the current step's title, subtitle and scrolling body on the
// right, and the action row (Back, Cancel, Next or the finish label).
//
// The frame keeps no wizard state. Its owner renders a WizardFrame after
// every change of its own state; Next, Back and a tap on a completed step
// of the rail only ask the owner (onStepChanged), and the finish button
// calls onFinish. Bodies are widgets the owner keeps and updates in place;
// the frame adopts each the first time it sees it, or makes it already
// adopted (stepBody) so the widgets put in it are styled once, in place.
//
// While busy nothing of the frame leaves the dialog: close, Cancel, Back,
// Escape and the primary button are off, and the primary button turns a
// small spinner in place of its icon. A click outside never closes it. The
// dialog ends with accepted() after a save (closeSaved) and rejected() when
// the user cancels. Its size is at most 760 x 640, 60 inside the window's
// left and right edges and 40 inside its top and bottom. Object names:
// "<name>.close", "<name>.rail.<i>", "<name>.stepTitle", "<name>.back",
// "<name>.cancel", "<name>.next". GUI thread.
#include <QtCore/QPointer>
#include <QtWidgets/QDialog>

#include <functional>
#include <optional>
#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace corvane::ui {

class AppStateBridge;
class Presenter;
class Spinner;
class WizardRailItem;

struct WizardStepDef {
  QString title;
  std::optional<QString> subtitle{};
  QWidget* body = nullptr;
  bool canProceed = true;
};

struct WizardFrame {
  std::vector<WizardStepDef> steps;  // at least one
  int currentStep = 0;
  bool busy = false;
};

class WizardShell : public QDialog {
  Q_OBJECT
 public:
  WizardShell(AppStateBridge& bridge, const QString& objectName, const QString& title, const QString& subtitle,
              const QString& icon, const QString& finishLabel, QWidget* parent = nullptr);

  void render(const WizardFrame& frame);
  const WizardFrame& frame() const { return frame_; }
  bool isLastStep() const { return frame_.currentStep + 1 >= static_cast<int>(frame_.steps.size()); }

  // The owner's answers to the frame's requests.
  std::function<void(int)> onStepChanged;
  std::function<void()> onFinish;

  // Ends the dialog as saved (accepted); the owner calls it after its save.
  void closeSaved();
  // Ends the dialog as cancelled, unless busy.
  void cancel();

  QPushButton* primaryButton() const { return primary_; }
  QPushButton* backButton() const { return back_; }
  QPushButton* cancelButton() const { return cancel_; }
  QToolButton* closeButton() const { return close_; }
  WizardRailItem* railItem(int index) const;
  AppStateBridge& bridge() { return bridge_; }

 protected:
  // An empty step body already inside the frame, to fill and then render.
  QWidget* stepBody();
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QHBoxLayout* buildHeader(const QString& title, const QString& subtitle, const QString& icon);
  QHBoxLayout* buildMiddle();
  QHBoxLayout* buildActions();
  void placeInWindow();
  void adopt(QWidget* body);
  void orderFocus();

  AppStateBridge& bridge_;
  QString finishLabel_;
  WizardFrame frame_;
  QToolButton* close_;
  QVBoxLayout* rail_;
  std::vector<WizardRailItem*> railItems_;
  QLabel* stepTitle_;
  QLabel* stepSubtitle_;
  QStackedWidget* bodies_;
  std::vector<QPointer<QWidget>> adopted_;
  QPushButton* back_;
  QPushButton* cancel_;
  QPushButton* primary_;
  Spinner* spinner_;
  bool ending_ = false;
};

// Opens the wizard window-modal through the presenter; `done` hears true
// when it closed after a save, false when it was cancelled.
void showWizard(Presenter& presenter, WizardShell* wizard, std::function<void(bool)> done = {});

}  // namespace corvane::ui
