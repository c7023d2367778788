/*
 * Draws one running backup as a card from a JobCardView. The constructor builds the fixed widgets
 * once and leaves their texts empty; setView then fills them, shows or hides parts for the
 * pending, scanning or transfer form, and remembers the view it drew. The metric pairs are rebuilt
 * when their labels change, and metricValues_ keeps their value labels in the order of the view's
 * metrics. The widgets belong to their Qt parents; the pointers held here own nothing.
 */
#include "ui/screens/backup/job_progress_card.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/flow_layout.h"
#include "ui/widgets/spinner.h"

namespace corvane::ui {

namespace {

// Compares the labels in order and ignores the values, so a tick from "1200 files" to "1300 files"
// keeps the existing metric widgets.
bool sameLabels(const JobCardView& a, const JobCardView& b) {
  if (a.metrics.size() != b.metrics.size()) return false;
  for (std::size_t i = 0; i < a.metrics.size(); ++i)
    if (a.metrics[i].first != b.metrics[i].first) return false;
  return true;
}

}  // namespace

JobProgressCard::JobProgressCard(AppStateBridge& bridge, const std::string& jobId, QWidget* parent)
    : QFrame(parent), jobId_(jobId) {
  setObjectName(QStringLiteral("backup.job.") + QString::fromStdString(jobId));
  setProperty("card", true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(spacing::l + 4, spacing::l, spacing::l + 4, spacing::l);
  column->setSpacing(spacing::s);
  auto* head = new QHBoxLayout;
  head->setSpacing(spacing::s);
  spinner_ = new Spinner(bridge, AppTheme::brand(), 18);
  spinner_->setObjectName(QStringLiteral("jobCard.spinner"));
  head->addWidget(spinner_);
  title_ = named(textLabel(QString(), 15, QFont::DemiBold), QStringLiteral("jobCard.title"));
  head->addWidget(title_, 1);
  percent_ = new QLabel;
  percent_->setObjectName(QStringLiteral("jobCard.percent"));
  percent_->setFont(AppTheme::font(15, QFont::Bold));
  percent_->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::brand().name()));
  head->addWidget(percent_);
  column->addLayout(head);
  bar_ = new QProgressBar;
  bar_->setObjectName(QStringLiteral("jobCard.bar"));
  bar_->setTextVisible(false);
  bar_->setFixedHeight(8);
  column->addWidget(bar_);
  line_ = named(muted(wrappedLabel(QString(), 13)), QStringLiteral("jobCard.line"));
  column->addWidget(line_);
  file_ = new ElidedLabel;
  file_->setObjectName(QStringLiteral("jobCard.file"));
  file_->setColor(AppTheme::muted());
  file_->setFont(AppTheme::font(13));
  file_->setMinimumWidth(0);
  // Ignored lets the layout disregard the text's width, so a long file name cannot widen the card.
  file_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  column->addWidget(file_);
  metrics_ = new QWidget;
  metrics_->setObjectName(QStringLiteral("jobCard.metrics"));
  new FlowLayout(metrics_, spacing::xl, spacing::xs);
  column->addWidget(metrics_);
}

void JobProgressCard::setView(const JobCardView& v) {
  // Without drawn_, a first view equal to a default JobCardView would count as drawn and leave the
  // card unfilled.
  if (drawn_ && v == view_) return;
  // Must be worked out before view_ is overwritten, or v would be compared with itself.
  const bool relabel = !drawn_ || !sameLabels(v, view_);
  view_ = v;
  drawn_ = true;
  title_->setText(v.title);
  setAccessibleName(v.title);
  percent_->setVisible(v.percent.has_value());
  percent_->setText(v.percent.value_or(QString()));
  bar_->setVisible(!v.pending);
  if (v.scanning) {
    // A range of 0 to 0 is how QProgressBar shows a busy bar without a value.
    bar_->setRange(0, 0);
  } else {
    bar_->setRange(0, 100);
    bar_->setValue(std::clamp(v.percentValue, 0, 100));
  }
  bar_->setAccessibleName(v.percent.value_or(QStringLiteral("Scanning")));
  // The explanation wraps (at most four lines); a file name is cut with "…".
  line_->setVisible(v.scanning);
  line_->setText(v.scanning ? v.line : QString());
  file_->setVisible(!v.pending && !v.scanning);
  file_->setText(v.scanning ? QString() : v.line);
  if (relabel) {
    QLayout* layout = metrics_->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
      // A layout item does not own its widget, so both are deleted. The value labels die with
      // their pair, which is why metricValues_ is cleared before it is filled again.
      delete item->widget();
      delete item;
    }
    metricValues_.clear();
    for (const auto& [label, value] : v.metrics) {
      auto* pair = new QWidget;
      auto* row = new QHBoxLayout(pair);
      row->setContentsMargins(0, 0, 0, 0);
      row->setSpacing(spacing::s);
      auto* name = muted(textLabel(label, 12));
      name->setFixedWidth(120);
      row->addWidget(name);
      auto* shown = named(textLabel(QString(), 13, QFont::DemiBold),
                          QStringLiteral("jobCard.metric.") + QString(label).remove(QLatin1Char(' ')));
      row->addWidget(shown);
      layout->addWidget(pair);
      metricValues_.push_back(shown);
    }
  }
  // The index fits metricValues_: either the labels were just rebuilt from v, or sameLabels found
  // equal sizes.
  for (std::size_t i = 0; i < v.metrics.size(); ++i) {
    metricValues_[i]->setText(v.metrics[i].second);
    metricValues_[i]->setAccessibleName(v.metrics[i].first + QStringLiteral(": ") + v.metrics[i].second);
  }
  metrics_->setVisible(!v.metrics.empty());
}

}  // namespace corvane::ui
