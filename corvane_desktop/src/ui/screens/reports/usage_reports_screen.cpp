/*
 * Runs the Company Usage tab from a small set of state: the period kind, the slug of the chosen
 * past period, the last report, and the loading and error marks. Clicks on the period and anchor
 * buttons change that state and call load(), which asks the backend and stores the answer.
 * redraw() then derives visibility, texts and checked buttons from the state, so a handler that
 * changes state must end in a call to it, directly or through load(). An empty slug stands for the
 * current period.
 */
#include "ui/screens/reports/usage_reports_screen.h"

#include <QtCore/QPointer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/screens/reports/report_calls.h"
#include "ui/screens/reports/reports_widgets.h"
#include "ui/screens/reports/send_flows.h"
#include "ui/screens/reports/usage_content.h"
#include "ui/screens/reports/usage_rules.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/tinted_box.h"

namespace corvane::ui {

// The clock can be passed in, which fixes the periods the anchor buttons offer. An empty function
// falls back to the current time in UTC.
UsageReportsScreen::UsageReportsScreen(PageContext& context, std::function<QDateTime()> now, QWidget* parent)
    : Page(context, QStringLiteral("screen.reports.usage"), parent),
      now_(now ? std::move(now) : [] { return QDateTime::currentDateTimeUtc(); }) {
  setAccessibleName(QStringLiteral("Company Usage"));
  const ScrollingColumn frame = addScrollingColumn(QStringLiteral("usage"), spacing::page, spacing::l);
  // "usage.content" names the figures further down.
  frame.content->setObjectName(QStringLiteral("usage.scroll.content"));
  auto* layout = frame.column;
  refresh_ = addTitleRow(layout, QStringLiteral("Company Usage Reports"),
                         QStringLiteral("A snapshot of backup activity across all your devices and backup sets."),
                         QStringLiteral("usage"));
  connect(refresh_, &QToolButton::clicked, this, [this] { load(); });

  auto* controls = new QHBoxLayout;
  controls->setSpacing(spacing::s);
  // The first string is the period value sent to the backend and also ends the button's object
  // name; only the second is shown.
  for (const auto& [value, text] : std::vector<std::pair<QString, QString>>{
           {QStringLiteral("weekly"), QStringLiteral("Weekly")}, {QStringLiteral("monthly"), QStringLiteral("Monthly")}}) {
    auto* button = choiceButton(text, QStringLiteral("usage.period.") + value);
    // A named copy, because a lambda could not capture a structured binding before C++20.
    const QString v = value;
    connect(button, &QPushButton::clicked, this, [this, v] { setPeriod(v); });
    controls->addWidget(button);
    periods_.emplace_back(value, button);
  }
  controls->addStretch(1);
  send_ = new QPushButton(QStringLiteral("Send Report"));
  send_->setObjectName(QStringLiteral("usage.send"));
  send_->setProperty("filled", true);
  send_->setIcon(QIcon(iconPixmap(QStringLiteral("send"), 16, Qt::white)));
  connect(send_, &QPushButton::clicked, this, [this] { openSend(); });
  controls->addWidget(send_);
  layout->addLayout(controls);

  // The ring has a box of its own so that its wide margins disappear with it when loading ends.
  ringBox_ = new QWidget;
  auto* ringLayout = new QVBoxLayout(ringBox_);
  ringLayout->setContentsMargins(0, 64, 0, 64);
  auto* ring = new ProgressRing(context.bridge, 36);
  ring->setObjectName(QStringLiteral("usage.ring"));
  ring->setAccessibleName(QStringLiteral("Loading usage report"));
  ringLayout->addWidget(ring, 0, Qt::AlignCenter);
  layout->addWidget(ringBox_);

  errorBox_ = new TintedBox(AppTheme::error(), QStringLiteral("error_outline"));
  errorBox_->setObjectName(QStringLiteral("usage.errorCard"));
  errorText_ = errorBox_->addText(QString(), AppTheme::error(), 14);
  errorText_->setObjectName(QStringLiteral("usage.error"));
  layout->addWidget(errorBox_);

  content_ = new UsageContent;
  layout->addWidget(content_);

  // Past periods.
  auto* strip = new QFrame;
  strip->setObjectName(QStringLiteral("usage.strip"));
  strip->setProperty("card", true);
  auto* stripLayout = new QVBoxLayout(strip);
  stripLayout->setContentsMargins(spacing::l + 4, spacing::l, spacing::l + 4, spacing::l);
  stripLayout->setSpacing(spacing::m);
  auto* stripTitle = new QLabel(QStringLiteral("Past Periods"));
  stripTitle->setFont(AppTheme::font(16, QFont::Bold));
  stripLayout->addWidget(stripTitle);
  auto* stripScroll = new QScrollArea;
  stripScroll->setFrameShape(QFrame::NoFrame);
  stripScroll->setWidgetResizable(true);
  stripScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  stripScroll->setFocusPolicy(Qt::NoFocus);
  auto* buttons = new QWidget;
  buttons->setStyleSheet(QStringLiteral("background: white;"));
  auto* buttonsLayout = new QHBoxLayout(buttons);
  buttonsLayout->setContentsMargins(0, 0, 0, spacing::xs);
  buttonsLayout->setSpacing(spacing::s);
  // The eight buttons are made once without text, and redraw() labels them for the period kind in
  // force. Each click passes its index, which selectAnchor() looks up in the list from
  // periodAnchors().
  for (int i = 0; i < 8; ++i) {
    auto* anchor = choiceButton(QString(), QStringLiteral("usage.anchor.%1").arg(i));
    connect(anchor, &QPushButton::clicked, this, [this, i] { selectAnchor(i); });
    buttonsLayout->addWidget(anchor);
    anchors_.push_back(anchor);
  }
  buttonsLayout->addStretch(1);
  stripScroll->setWidget(buttons);
  // Vertical scrolling is off, so the area must be tall enough for the buttons. Its height comes
  // from their size hint, with 14 pixels to spare.
  stripScroll->setFixedHeight(buttons->sizeHint().height() + 14);
  stripLayout->addWidget(stripScroll);
  stripCard_ = strip;
  layout->addWidget(strip);
  layout->addStretch(1);

  // setTabOrder() links two widgets at a time, so the chain is built pair by pair: refresh,
  // Weekly, Monthly, Send Report.
  QWidget* previous = refresh_;
  for (auto& [value, button] : periods_) {
    setTabOrder(previous, button);
    previous = button;
  }
  setTabOrder(previous, send_);
  // Has to follow the construction of every widget above, since redraw() uses nearly all of them
  // and load() calls it too.
  redraw();
  load();
}

// Starts a request for the current period and slug. The ring replaces the content at once, and the
// old error is cleared so that it cannot show beside a new result.
void UsageReportsScreen::load() {
  loading_ = true;
  error_.reset();
  redraw();
  // Numbers the requests so that answers arriving out of order do no harm. If Weekly is request 4
  // and a click on Monthly starts 5, a late answer to 4 is dropped and the ring stays until 5 is
  // answered.
  const int generation = ++generation_;
  QPointer<UsageReportsScreen> self(this);
  callBackend(
      context().bridge, this,
      [period = period_.toStdString(), start = slug_.toStdString()](BackupApiClient& api) {
        return api.getUsageReport(period, start);
      },
      [self, generation](std::exception_ptr error, const Json& data) {
        // Only the newest request's answer is shown.
        if (!self || generation != self->generation_) return;
        if (error) {
          self->error_ = failureText(error);
        } else {
          self->report_ = usageReportOf(data);
        }
        self->loading_ = false;
        self->redraw();
      });
}

void UsageReportsScreen::setPeriod(const QString& period) {
  if (period == period_) {
    redraw();  // a click on the current period keeps it checked
    return;
  }
  period_ = period;
  // A slug picked from one kind of period does not carry over to the other, so a switch starts at
  // the current period.
  slug_.clear();
  load();
}

void UsageReportsScreen::selectAnchor(int index) {
  const auto anchors = periodAnchors(period_, now_());
  // Ignores an index for which the list has no period.
  if (index < 0 || index >= static_cast<int>(anchors.size())) return;
  // The current period is stored as an empty slug, the same state setPeriod() leaves. There is no
  // early return for the anchor already chosen, so clicking it loads the report again.
  slug_ = anchors[index].current ? QString() : slugOf(anchors[index]);
  load();
}

void UsageReportsScreen::openSend() {
  // The report is dereferenced below, so this holds even if the call comes from somewhere other
  // than the button, which redraw() disables while there is no report.
  if (!report_) return;
  sendUsageReport(context(), this, period_, *report_, slug_);
}

// Safe to repeat at any time, since it only reads the state. At most one of the ring, the error
// box and the content is visible: loading hides the other two, and an error hides the content.
void UsageReportsScreen::redraw() {
  refresh_->setEnabled(!loading_);
  for (auto& [value, button] : periods_) button->setChecked(value == period_);
  send_->setEnabled(report_.has_value() && !loading_);
  ringBox_->setVisible(loading_);
  errorBox_->setVisible(!loading_ && error_.has_value());
  if (error_) errorText_->setText(QStringLiteral("Failed to load: ") + *error_);
  const bool showContent = !loading_ && !error_ && report_;
  content_->setVisible(showContent);
  if (showContent) content_->display(*report_, period_);
  // The past periods follow the content, so they are hidden while loading and after an error.
  stripCard_->setVisible(showContent);
  const auto anchors = periodAnchors(period_, now_());
  const int highlighted = highlightedAnchor(anchors, slug_);
  // Reads one anchor for each button, so periodAnchors() must return at least as many entries as
  // the constructor made buttons.
  for (std::size_t i = 0; i < anchors_.size(); ++i) {
    anchors_[i]->setText(anchorLabel(period_, anchors[i]));
    anchors_[i]->setChecked(static_cast<int>(i) == highlighted);
  }
}

}  // namespace corvane::ui
