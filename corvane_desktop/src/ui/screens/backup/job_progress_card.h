#pragma once
// JobProgressCard: one backup this window runs, on the Files tab: the
// pending form (a spinner and "Scanning files: <name>..."), the scanning
// form (an indeterminate bar, the explanation and three metrics) or the
// transfer form (percentage, bar, current file, four metrics). It draws a
// JobCardView and changes its widgets in place; a progress tick creates no
// widget unless the form changes. Object name "backup.job.<job id>"; its
// parts "jobCard.<part>". GUI thread.
#include <QtWidgets/QFrame>

#include <string>
#include <vector>

#include "ui/screens/backup/backup_card_texts.h"

class QLabel;
class QProgressBar;

namespace corvane::ui {

class AppStateBridge;
class ElidedLabel;
class Spinner;

class JobProgressCard : public QFrame {
  Q_OBJECT
 public:
  JobProgressCard(AppStateBridge& bridge, const std::string& jobId, QWidget* parent = nullptr);
  const std::string& jobId() const { return jobId_; }
  void setView(const JobCardView& view);
  const JobCardView& view() const { return view_; }

 private:
  std::string jobId_;
  JobCardView view_;
  bool drawn_ = false;
  Spinner* spinner_;
  QLabel* title_;
  QLabel* percent_;
  QProgressBar* bar_;
  QLabel* line_;
  ElidedLabel* file_;
  QWidget* metrics_;
  std::vector<QLabel*> metricValues_;
};

}  // namespace corvane::ui
