/*
 * Shows the last connectivity result in one row and lets a click start a new test. The test itself
 * belongs to the action given to the constructor: refresh runs it with a completion callback, and
 * finish only ends the busy state. The outcome shown comes in separately through setResult. Every
 * change goes through render, which derives the widgets from the busy flag and the stored result.
 */
#include "ui/widgets/connectivity_status_row.h"

#include <QtCore/QDateTime>
#include <QtCore/QDebug>
#include <QtGui/QTextDocument>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/status_dot.h"

namespace corvane::ui {

namespace {

QDateTime localTime(SystemTime t) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(), Qt::LocalTime);
}

// Escapes the text itself, so callers pass it plain; escaping it beforehand would show the
// entities.
QString span(const QColor& colour, const QString& text, bool bold = false) {
  return QStringLiteral("<span style=\"color:%1;%2\">%3</span>")
      .arg(colour.name(), bold ? QStringLiteral("font-weight:700;") : QString(), text.toHtmlEscaped());
}

}  // namespace

ConnectivityStatusRow::ConnectivityStatusRow(AppStateBridge& bridge, RefreshAction action, QWidget* parent)
    : QFrame(parent), refresh_(std::move(action)) {
  setObjectName(QStringLiteral("connectivityRow"));
  setAccessibleName(QStringLiteral("Cloud connectivity"));
  setStyleSheet(QStringLiteral("QFrame#connectivityRow { background: %1; border: 1px solid %2; border-radius: 10px; }")
                    .arg(AppTheme::surface().name(), AppTheme::border().name()));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(spacing::m, spacing::s, spacing::s, spacing::s);
  row->setSpacing(spacing::s);
  dot_ = new StatusDot(10);
  dot_->setObjectName(QStringLiteral("connectivityRow.dot"));
  row->addWidget(dot_);
  spinner_ = new ProgressRing(bridge, 14);
  spinner_->setObjectName(QStringLiteral("connectivityRow.spinner"));
  row->addWidget(spinner_);
  summary_ = new QLabel;
  summary_->setObjectName(QStringLiteral("connectivityRow.summary"));
  summary_->setTextFormat(Qt::RichText);  // every outside text in it is escaped
  row->addWidget(summary_, 1);
  button_ = new QToolButton;
  button_->setObjectName(QStringLiteral("connectivityRow.test"));
  button_->setToolTip(QStringLiteral("Test connectivity"));
  button_->setAccessibleName(QStringLiteral("Test connectivity"));
  button_->setAutoRaise(true);
  button_->setIcon(QIcon(iconPixmap(QStringLiteral("refresh"), 20, AppTheme::brand())));
  connect(button_, &QToolButton::clicked, this, [this] { refresh(); });
  row->addWidget(button_);
  // Puts the new row into its "Never tested" state and hides the spinner.
  render();
}

// A result may arrive while a test is still marked busy: the dot changes at once, but the text
// stays at "Testing connectivity…" until finish.
void ConnectivityStatusRow::setResult(const std::optional<ConnectivityResult>& result) {
  result_ = result;
  render();
}

// The whole state as plain text, with busy winning over any stored result. It serves as the
// accessible name in every state and as the visible text in all but the success state.
QString ConnectivityStatusRow::summaryText() const {
  if (busy_) return QStringLiteral("Testing connectivity…");
  if (!result_) return QStringLiteral("Never tested · click to test");
  if (result_->success) {
    return QStringLiteral("Last test: SUCCESS · %1 ms · %2").arg(result_->latencyMs).arg(formatTimestamp(result_->testedAt.time));
  }
  return QStringLiteral("FAILED · %1 · %2")
      .arg(QString::fromStdString(result_->error.value_or("unknown error")), formatClock(result_->testedAt.time));
}

void ConnectivityStatusRow::render() {
  spinner_->setVisible(busy_);
  button_->setEnabled(!busy_);
  // Cleared first, so the error detail of an earlier failure does not linger over a later state.
  summary_->setToolTip(QString());
  // The dot does not look at the busy flag: during a test it keeps the colour of the previous
  // outcome.
  if (!result_) dot_->setStatus(AppTheme::muted(), QStringLiteral("Never tested"));
  else if (result_->success) dot_->setStatus(AppTheme::success(), QStringLiteral("Last test succeeded"));
  else dot_->setStatus(AppTheme::error(), QStringLiteral("Last test failed"));
  if (busy_ || !result_) {
    summary_->setText(span(AppTheme::muted(), summaryText()));
  } else if (result_->success) {
    // Same words as summaryText, split to colour each part; change both together or the accessible
    // name will differ from what is seen.
    summary_->setText(span(AppTheme::muted(), QStringLiteral("Last test: ")) +
                      span(AppTheme::success(), QStringLiteral("SUCCESS"), true) +
                      span(AppTheme::ink(), QStringLiteral(" · %1 ms · %2")
                                                .arg(result_->latencyMs)
                                                .arg(formatTimestamp(result_->testedAt.time))));
  } else {
    summary_->setText(span(AppTheme::error(), summaryText()));
    // The detail is preferred, then the short error, then a fixed text.
    const std::string tip = result_->errorDetail.value_or(result_->error.value_or("Unknown error"));
    // A tooltip that looks like markup would be rendered as such: show it escaped inside a paragraph.
    const QString text = QString::fromStdString(tip);
    summary_->setToolTip(Qt::mightBeRichText(text) ? QStringLiteral("<p>%1</p>").arg(text.toHtmlEscaped()) : text);
  }
  summary_->setAccessibleName(summaryText());
}

void ConnectivityStatusRow::refresh() {
  // One test at a time; without an action the click does nothing.
  if (busy_ || !refresh_) return;
  // Set before the action runs, because it may call back before it returns; set afterwards, the
  // row would stay busy for good.
  busy_ = true;
  render();
  // Held weakly, so a callback kept by the action does not prolong the token's life. The callback
  // must check it before it touches `this`.
  std::weak_ptr<bool> alive = alive_;
  // Shared, so that every copy of the callback and the catch block below see the same flag.
  auto once = std::make_shared<bool>(false);
  try {
    refresh_([this, alive, once](std::exception_ptr error) {
      if (alive.expired() || *once) return;  // the row is gone, or this refresh already ended
      *once = true;
      finish(error);
    });
  } catch (...) {
    // An action that throws without having called back ends the refresh here; otherwise the button
    // would stay disabled. If it called back first and then threw, the refresh has already ended
    // and the exception is dropped.
    if (!*once) {
      *once = true;
      finish(std::current_exception());
    }
  }
}

// Ends the busy state before looking at the error, so the button works again either way. A null
// pointer means a normal end. An error is only logged; the row shows a failure when setResult
// delivers one.
void ConnectivityStatusRow::finish(std::exception_ptr error) {
  busy_ = false;
  render();
  if (!error) return;
  try {
    // Rethrowing is the way to reach the message inside an exception_ptr.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    qWarning().noquote() << "ConnectivityStatusRow:" << e.what();
  } catch (...) {
    qWarning().noquote() << "ConnectivityStatusRow: unknown error";
  }
}

QString ConnectivityStatusRow::formatTimestamp(SystemTime t) {
  return localTime(t).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString ConnectivityStatusRow::formatClock(SystemTime t) { return localTime(t).toString(QStringLiteral("HH:mm:ss")); }

}  // namespace corvane::ui
