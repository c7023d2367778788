#pragma once
// The four workload cards of the Server Backup tab, flowing left to right
// and wrapping 16 px apart; each card is serverCardWidth(grid width) wide.
// A card (icon, bold title, chevron, muted description, "Ready" in green or
// the grey reason) is a button: click, Space or Enter open its wizard.
// GUI thread.
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QWidget>

#include <vector>

class QLabel;

namespace corvane::ui {

class WorkloadCard : public QAbstractButton {
  Q_OBJECT
 public:
  WorkloadCard(const QString& objectName, const QString& icon, const QString& title, const QString& description,
               QWidget* parent = nullptr);
  void setStatus(bool ready, const QString& notReadyText);
  QString statusText() const;
  bool ready() const { return ready_; }
  QSize sizeHint() const override;
  int heightForWidth(int width) const override;
  bool hasHeightForWidth() const override { return true; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString icon_;
  QString title_;
  QString description_;
  bool ready_ = false;
  QString notReady_;
};

class ServerCardGrid : public QWidget {
  Q_OBJECT
 public:
  explicit ServerCardGrid(QWidget* parent = nullptr);
  void addCard(WorkloadCard* card);
  const std::vector<WorkloadCard*>& cards() const { return cards_; }
  int heightForWidth(int width) const override;
  bool hasHeightForWidth() const override { return true; }
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Places the cards for `width`; answers the height they take.
  int place(int width, bool move) const;
  std::vector<WorkloadCard*> cards_;
};

}  // namespace corvane::ui
