#pragma once
// MainShell: the main window: the navigation rail and the selected page,
// built fresh at each selection, filling the rest top-left. On each change
// of the state it sets the status dot (idle green "Idle — all backups up to
// date", or brand "Backup running: <n>%") and hands the tray its status
// text only when the backup or restore flag changed. After its first frame
// it creates the tray icon and starts the one-time offer of the background
// task. Deleting it (signing out) ends its pending steps. GUI thread.
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "ui/app/shell_env.h"
#include "ui/widgets/page.h"

class QStackedWidget;

namespace corvane::ui {

class NavRail;

class MainShell : public QWidget {
  Q_OBJECT
 public:
  explicit MainShell(ShellEnv& env, QWidget* parent = nullptr);
  ~MainShell() override;

  // Selects the item (an index out of range selects item 0) and builds its page.
  void select(int index);
  int selectedIndex() const { return selected_; }
  Page* currentPage() const { return page_; }
  NavRail& rail() { return *rail_; }
  void sync();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void afterFirstFrame();
  void syncStatusDot();
  void syncTray();
  void syncLogo();

  ShellEnv& env_;
  NavRail* rail_;
  QWidget* area_;
  QPointer<Page> page_;
  int selected_ = 0;
  bool trayBackup_ = false;
  bool trayRestore_ = false;
  bool firstFrameSeen_ = false;
  std::string logoUrl_;
  bool logoRequested_ = false;
};

}  // namespace corvane::ui
