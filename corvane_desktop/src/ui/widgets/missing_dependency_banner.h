#pragma once
// MissingDependencyBanner: tells the user that a component the program needs
// is missing and offers its download address for copying: an amber-tinted
// box with a warning icon and the message, then a white field with the
// address (monospace, selectable) and a copy button ("Copy link"). Copying
// puts the address on the clipboard and, while the banner is still shown,
// shows "<copy label> copied to clipboard" for 2 s (label "Download link"
// when none is given). The banner never opens the address itself. All texts
// are shown as plain text. GUI thread.
#include <QtWidgets/QFrame>

namespace corvane::ui {

class Clipboard;
class Presenter;

class MissingDependencyBanner : public QFrame {
  Q_OBJECT
 public:
  MissingDependencyBanner(const QString& message, const QString& downloadUrl, Clipboard& clipboard,
                          Presenter& presenter, const QString& copyLabel = {}, QWidget* parent = nullptr);
  QString copyLabel() const { return copyLabel_; }
  void copyToClipboard();

 private:
  QString url_;
  QString copyLabel_;
  Clipboard& clipboard_;
  Presenter& presenter_;
};

}  // namespace corvane::ui
