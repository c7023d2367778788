#pragma once
// PageHost: the window's content: the home (splash, sign-in page or main
// window) with pushed pages stacked over it, each under an app bar with a
// back button and its title, and the one message bar under them all.
// Setting a new home deletes the old one and closes every pushed page,
// except a page that carries the property "keepOverNewHome" (the sign-in
// page pushed after a Google sign-up goes on to its last step over the
// main window that its registration brought). The app bar follows the
// pushed page's window title and carries its kAppBarActions widget
// (Presenter::push); a page with the property "noBackButton" gets no back
// button (it closes itself). GUI thread.
#include <QtWidgets/QWidget>

#include <functional>
#include <vector>

class QStackedWidget;

namespace corvane::ui {

class AppStateBridge;
class MessageBar;

class PageHost : public QWidget {
  Q_OBJECT
 public:
  explicit PageHost(AppStateBridge& bridge, QWidget* parent = nullptr);
  ~PageHost() override;

  // Takes the widget; the old home is deleted.
  void setHome(QWidget* home);
  QWidget* home() const { return home_; }
  void push(QWidget* page, const QString& title, std::function<void()> onClosed);
  // Closes the top pushed page; false when none is pushed.
  bool pop();
  // Closes the pushed page that holds `page`; false when none does.
  bool closePage(QWidget* page);
  int pushedCount() const { return static_cast<int>(pushed_.size()); }
  MessageBar& messageBar() { return *messageBar_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void placeMessageBar();
  struct Pushed {
    QWidget* frame;
    std::function<void()> onClosed;
  };
  void closeAllPushed(bool keepMarked = false);
  void closeAt(std::size_t index);

  QStackedWidget* stack_;
  MessageBar* messageBar_;
  QWidget* home_ = nullptr;
  std::vector<Pushed> pushed_;
};

}  // namespace corvane::ui
