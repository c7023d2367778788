#pragma once
// ScheduleScreen: the "Schedule & CDP" page. In one scrolling column: the
// background-task banner, the title with the scheduler pill, the continuous
// protection card (its switch and interval are stored; nothing watches files
// yet, and the card says so), the upload limit, one ScheduleRow per backup
// set and the Backup Window card (shown, disabled: no setting stores a
// window and no scheduler reads one). Settings go through
// AppState::updateSetting, schedules through AppState::updateBackupSet; the
// page holds nothing of its own and shows what is stored after each change.
// Rows are pooled and share their list models; of a long list only the rows
// near the view exist (spacers stand for the rest, so the scroll bar spans
// every set). GUI thread.
#include <QtCore/QDate>

#include <functional>
#include <memory>
#include <vector>

#include "ui/widgets/page.h"


class QComboBox;
class QHBoxLayout;
class QLabel;
class QScrollArea;
class QStringListModel;
class QVBoxLayout;

namespace corvane::ui {

class BackgroundServiceBanner;
class Chip;
class ToggleSwitch;
class ScheduleRow;
class ScrollFiller;
struct ScheduleListModels;

class ScheduleScreen : public Page {
  Q_OBJECT
 public:
  explicit ScheduleScreen(PageContext& context, QWidget* parent = nullptr);
  ~ScheduleScreen() override;

  void sync() override;
  // The day the date pickers start from (the local date unless set).
  void setToday(std::function<QDate()> today) { today_ = std::move(today); }
  BackgroundServiceBanner* serviceBanner() const { return banner_; }
  std::vector<ScheduleRow*> rows() const;

 private:
  void buildListModels();
  QHBoxLayout* buildHeader();
  void addCdpCard(QVBoxLayout* layout);
  void addBandwidthCard(QVBoxLayout* layout);
  void addSetsCard(QVBoxLayout* layout, QScrollArea& scroll);
  void addWindowCard(QVBoxLayout* layout);
  void syncRows();
  void showRows(std::size_t first, std::size_t last);

  std::function<QDate()> today_;
  std::unique_ptr<ScheduleListModels> models_;
  BackgroundServiceBanner* banner_;
  Chip* schedulerPill_;
  ToggleSwitch* cdp_;
  QWidget* intervalRow_;
  QComboBox* interval_;
  QComboBox* bandwidth_;
  QLabel* noSets_;
  QVBoxLayout* rowsLayout_;
  std::vector<ScheduleRow*> rows_;
  ScrollFiller* filler_ = nullptr;
};

}  // namespace corvane::ui
