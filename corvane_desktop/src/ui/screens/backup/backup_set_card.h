#pragma once
// BackupSetCard: one backup set on the Files tab. It draws a SetCardView
// (backup_card_texts.h) and updates its widgets in place when a new view
// differs; it decides nothing itself and reports each press by a signal.
// A set of another device is drawn at 65 % opacity, its "Take over" button
// whole. The "Pause" button
// opens a menu of four durations without a nested loop. Object name
// "backup.set.<id>"; its parts "setCard.<part>". GUI thread.
#include <QtWidgets/QFrame>

#include <string>
#include <vector>

#include "ui/screens/backup/backup_card_texts.h"

class QGraphicsOpacityEffect;
class QHBoxLayout;
class QLayout;
class QLabel;
class QMenu;
class QPushButton;
class QVBoxLayout;

namespace corvane::ui {

class Chip;
class ElidedLabel;
class StatusBadge;
class ToggleSwitch;

class BackupSetCard : public QFrame {
  Q_OBJECT
 public:
  explicit BackupSetCard(const std::string& setId, QWidget* parent = nullptr);
  const std::string& setId() const { return setId_; }
  void setView(const SetCardView& view);
  const SetCardView& view() const { return view_; }
  // The menu the "Pause" button opens (its actions "setCard.pause.<hours>").
  QMenu* pauseMenu() const { return pauseMenu_; }

 signals:
  void runClicked();
  void cancelClicked();
  void editClicked();
  void deleteClicked();
  void resumeClicked();
  void logClicked();
  void pauseChosen(int hours);
  void enableToggled(bool enabled);
  void takeOverClicked();

 private:
  QHBoxLayout* buildHead();
  void addFoldersAndOptions(QVBoxLayout* column);
  QHBoxLayout* buildFooter();
  QPushButton* buildPauseButton();
  void drawChips();
  void drawPills();

  std::string setId_;
  SetCardView view_;
  bool drawn_ = false;
  QGraphicsOpacityEffect* dim_ = nullptr;
  ElidedLabel* name_;
  Chip* otherDevice_;
  Chip* thisDevice_;
  QLabel* summary_;
  QLabel* size_;
  QLabel* failure_;
  QLabel* warning_;
  QLabel* takenOver_;
  Chip* paused_;
  StatusBadge* status_;
  ToggleSwitch* switch_;
  QWidget* chips_;
  QLayout* chipsLayout_;
  QLabel* excludes_;
  QWidget* pills_;
  QLayout* pillsLayout_;
  QLabel* footer_;
  QPushButton* log_;
  QPushButton* edit_;
  QPushButton* delete_;
  QPushButton* pause_;
  QMenu* pauseMenu_;
  QPushButton* resume_;
  QPushButton* cancel_;
  QPushButton* run_;
  QPushButton* takeOver_;
};

}  // namespace corvane::ui
