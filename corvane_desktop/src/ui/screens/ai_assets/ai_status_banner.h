#pragma once
// AiStatusBanner: the card at the top of the AI Assets tab. Unconfigured:
// amber, a warning icon, "AI Backup not yet configured", a line that
// depends on whether anything is switched on, and "Configure AI Backup"
// (enabled only then). Configured: green, a check-circle icon, "AI Backup
// configured", "Runs <schedule> to <destinations>", and Edit, Backup Now
// and the red delete button (always enabled). Updated in place. Objects
// "aiAssets.banner" (property "configured"), ".title", ".line",
// "aiAssets.configure", "aiAssets.edit", "aiAssets.backupNow",
// "aiAssets.delete". GUI thread.
#include <QtWidgets/QFrame>

#include "models/backup_set.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace corvane::ui {

class AiStatusBanner : public QFrame {
  Q_OBJECT
 public:
  explicit AiStatusBanner(QWidget* parent = nullptr);
  void showUnconfigured(bool anySelected);
  void showConfigured(const BackupSet& set);

 signals:
  void configure();
  void edit();
  void backupNow();
  void remove();

 private:
  void tint(const QColor& colour, const QString& icon);

  QLabel* icon_;
  QLabel* title_;
  QLabel* line_;
  QPushButton* configure_;
  QPushButton* edit_;
  QPushButton* backupNow_;
  QToolButton* delete_;
};

// A read-only row for an AI set another device owns: its name, the badge
// "Other device" and "Runs <schedule> to <destinations>"; no actions.
// Object "aiAssets.mirror.<id>". GUI thread.
class AiMirrorRow : public QFrame {
  Q_OBJECT
 public:
  explicit AiMirrorRow(QWidget* parent = nullptr);
  void present(const BackupSet& set);

 private:
  QLabel* name_;
  QLabel* line_;
};

}  // namespace corvane::ui
