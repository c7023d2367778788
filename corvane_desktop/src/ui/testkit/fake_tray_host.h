#pragma once
// FakeTrayHost: a notification area in memory. It keeps the icon, the
// tooltip and the menu model it was given, counts icon changes, and lets a
// test click the icon or choose a menu path such as
// "Backup and Shutdown/All Backup Sets" (refused when an item on the way is
// missing or disabled). `available` false plays a desktop without a
// notification area; `failIcons` makes every later setIcon raise (a frame
// file that cannot be read). `shownIcons` keeps each image
// shown (the icons themselves), `messages` each balloon ("title | text"). GUI thread.
#include <QtCore/QStringList>

#include "ui/platform/tray_host.h"

namespace corvane::ui::testing {

class FakeTrayHost : public TrayHost {
 public:
  bool available = true;
  QString tooltip;
  std::vector<TrayMenuItem> menu;
  int iconChanges = 0;
  qint64 iconKey = 0;
  int menuInstalls = 0;
  int destroyed = 0;
  bool failIcons = false;
  std::vector<QIcon> shownIcons;
  QStringList messages;

  bool create(const QIcon& icon, const QString& tip) override;
  bool exists() const override { return exists_; }
  void setIcon(const QIcon& icon) override;
  void setToolTip(const QString& tip) override { tooltip = tip; }
  void setMenu(const std::vector<TrayMenuItem>& items) override;
  void showMessage(const QString& title, const QString& text) override { messages << title + QStringLiteral(" | ") + text; }
  void setOnActivated(std::function<void()> onActivated) override { onActivated_ = std::move(onActivated); }
  void destroy() override;

  void click();
  // Runs the item at the "/"-separated path; false when it cannot be chosen.
  bool choose(const QString& path);
  // The texts of the items under `path` ("" for the top), separators as "-",
  // disabled items as "(disabled) <text>".
  QStringList texts(const QString& path = {}) const;

 private:
  const TrayMenuItem* find(const QString& path) const;
  bool exists_ = false;
  std::function<void()> onActivated_;
};

}  // namespace corvane::ui::testing
