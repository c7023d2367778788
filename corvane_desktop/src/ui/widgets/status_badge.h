#pragma once
// StatusBadge: the status of a job, a backup set's last run or a backup
// report as a compact pill: an icon (14 px) and a fixed label (small,
// semibold), both in the status colour, on that colour at 10 % opacity with
// fully rounded ends, as wide as its content. The text is looked up exactly
// (case-sensitive, untrimmed) in one of two tables:
//  - jobs: "completed"/"success" Success green check; "running" Running blue
//    sync arrows; "queued" Queued amber clock; "failed"/"error" Failed red
//    error mark; "cancelled" Cancelled grey cross; "idle" Idle grey circle
//    with a minus;
//  - reports: "success" Successful green check; "warning" Warning amber
//    warning sign; "failed" Failed red error mark.
// Any other text is shown as itself, grey, with a question mark ("" gives an
// empty grey pill). setStatus() updates the pill in place and does nothing
// when the text is the same, so a page may call it on every change; a text
// of the same look (say "completed" after "success") asks for no repaint,
// and only a change of width asks for a new layout. The pill is drawn once
// per look and kept, so a repaint is one pixmap copy. The accessible name
// is "Status: <label>". GUI thread.
#include <QtGui/QColor>
#include <QtGui/QPixmap>
#include <QtWidgets/QWidget>

namespace corvane::ui {

struct StatusLook {
  QString label;
  QColor colour;
  QString icon;  // a name for iconGlyph()
};

enum class StatusTable { jobs, reports };

StatusLook statusLook(const QString& status, StatusTable table = StatusTable::jobs);

class StatusBadge : public QWidget {
  Q_OBJECT
 public:
  explicit StatusBadge(const QString& status = {}, StatusTable table = StatusTable::jobs, QWidget* parent = nullptr);
  void setStatus(const QString& status);
  QString status() const { return status_; }
  const StatusLook& look() const { return look_; }

  QSize sizeHint() const override { return size_; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  StatusTable table_;
  QString status_;
  StatusLook look_;
  QSize size_;
  QPixmap pill_;  // look_ at pillRatio_; null until painted after a change
  qreal pillRatio_ = 0;
  bool initialised_ = false;
};

}  // namespace corvane::ui
