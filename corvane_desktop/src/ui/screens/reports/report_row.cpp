/*
 * Builds a report row out of real widgets, and a header to match. The constructor creates the
 * widgets once and leaves them without report data; display() then fills them and may be called
 * again with another report. Clicks and keys on the row, its Send button and its menu all leave as
 * signals of the row. Header and rows share one layout helper and the same width constants, so a
 * change to either must serve both.
 */
#include "ui/screens/reports/report_row.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/screens/reports/report_json.h"
#include "ui/screens/reports/report_rules.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/formatting.h"
#include "ui/theme/icons.h"
#include "ui/screens/reports/pills.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/status_dot.h"

namespace corvane::ui {

namespace {

// Column widths shared by the header and the rows.
constexpr int kDot = 12;
constexpr int kCompleted = 120;
constexpr int kFiles = 336;
constexpr int kUploaded = 76;
constexpr int kEmail = 40;
constexpr int kActions = 104;

// Names, keys and the cases of chipColour() go together by index; the total at 0 takes the default
// colour.
const char* const kChipNames[] = {"Total", "New", "Mod", "Del", "Fail"};
const char* const kChipKeys[] = {"total_files", "files_new", "files_modified", "files_deleted", "files_failed"};

QColor chipColour(int i) {
  switch (i) {
    case 1: return AppTheme::success();
    case 2: return AppTheme::brand();
    case 3: return AppTheme::warning();
    case 4: return AppTheme::error();
    default: return AppTheme::muted();
  }
}

// One set of margins and spacing for header and rows; different ones would shift the titles off
// their columns.
QHBoxLayout* rowLayout(QWidget* owner) {
  auto* layout = new QHBoxLayout(owner);
  layout->setContentsMargins(spacing::l, spacing::s, spacing::s, spacing::s);
  layout->setSpacing(10);
  return layout;
}

// A width of 0 leaves the label free to stretch, as the name column does.
QLabel* headerLabel(const QString& text, int width, Qt::Alignment align = Qt::AlignLeft) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setFont(AppTheme::font(12, QFont::DemiBold));
  label->setProperty("muted", true);
  if (width > 0) label->setFixedWidth(width);
  label->setAlignment(align | Qt::AlignVCenter);
  return label;
}

}  // namespace

ReportRow::ReportRow(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("report.row"));
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  // Makes Qt send the HoverEnter and HoverLeave events that event() relies on.
  setAttribute(Qt::WA_Hover);
  auto* layout = rowLayout(this);
  dot_ = new StatusDot(10);
  dot_->setObjectName(QStringLiteral("report.dot"));
  dot_->setFixedWidth(kDot);
  layout->addWidget(dot_);

  auto* set = new QVBoxLayout;
  set->setSpacing(2);
  auto* nameLine = new QHBoxLayout;
  nameLine->setSpacing(spacing::s);
  name_ = new ElidedLabel;
  name_->setObjectName(QStringLiteral("report.name"));
  name_->setFont(AppTheme::font(14, QFont::DemiBold));
  name_->setMinimumWidth(40);
  // The name can shrink to 40 px, while spare width goes to the stretch at the end of the line, so
  // the tag stays next to the name.
  name_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  nameLine->addWidget(name_);
  archivedTag_ = new Pills;
  archivedTag_->setObjectName(QStringLiteral("report.archived"));
  archivedTag_->setPills({{QStringLiteral("Archived"), AppTheme::muted()}});
  archivedTag_->setToolTip(QStringLiteral("The backup set no longer exists on this machine"));
  nameLine->addWidget(archivedTag_);
  nameLine->addStretch(1);
  set->addLayout(nameLine);
  destination_ = new ElidedLabel;
  destination_->setObjectName(QStringLiteral("report.destination"));
  destination_->setFont(AppTheme::font(12));
  destination_->setColor(AppTheme::muted());
  destination_->setMinimumWidth(40);
  // Ignored leaves the text's length out of the layout, so a long destination cannot widen the
  // row.
  destination_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  set->addWidget(destination_);
  // The only column with a stretch factor: it takes up what the fixed ones leave.
  layout->addLayout(set, 1);

  completed_ = new QLabel;
  completed_->setObjectName(QStringLiteral("report.completed"));
  // Without this, QLabel would guess whether a text is rich text and might interpret markup in it.
  completed_->setTextFormat(Qt::PlainText);
  completed_->setFont(AppTheme::font(13));
  completed_->setFixedWidth(kCompleted);
  layout->addWidget(completed_);

  // The fixed width sits on a container, so the column stays 336 px wide however few pills there
  // are; the stretch keeps them to the left.
  auto* files = new QWidget;
  files->setFixedWidth(kFiles);
  auto* filesLayout = new QHBoxLayout(files);
  filesLayout->setContentsMargins(0, 0, 0, 0);
  files_ = new Pills;
  files_->setObjectName(QStringLiteral("report.files"));
  filesLayout->addWidget(files_);
  filesLayout->addStretch(1);
  layout->addWidget(files);

  uploaded_ = new QLabel;
  uploaded_->setObjectName(QStringLiteral("report.uploaded"));
  uploaded_->setTextFormat(Qt::PlainText);
  uploaded_->setFont(AppTheme::font(13));
  uploaded_->setFixedWidth(kUploaded);
  uploaded_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  layout->addWidget(uploaded_);

  email_ = new QLabel;
  email_->setObjectName(QStringLiteral("report.email"));
  email_->setFixedWidth(kEmail);
  email_->setAlignment(Qt::AlignCenter);
  layout->addWidget(email_);

  auto* actions = new QWidget;
  actions->setFixedWidth(kActions);
  auto* actionsLayout = new QHBoxLayout(actions);
  actionsLayout->setContentsMargins(0, 0, 0, 0);
  actionsLayout->setSpacing(spacing::xs);
  send_ = new QPushButton(QStringLiteral("Send"));
  send_->setObjectName(QStringLiteral("report.send"));
  send_->setIcon(QIcon(iconPixmap(QStringLiteral("send"), 14, AppTheme::brand())));
  connect(send_, &QPushButton::clicked, this, &ReportRow::sendRequested);
  actionsLayout->addWidget(send_);
  more_ = new QToolButton;
  more_->setObjectName(QStringLiteral("report.more"));
  more_->setToolTip(QStringLiteral("More actions"));
  more_->setAccessibleName(QStringLiteral("More actions"));
  more_->setAutoRaise(true);
  more_->setIcon(QIcon(iconPixmap(QStringLiteral("more_vert"), 18, AppTheme::muted())));
  // A click opens the menu directly; the button has no action of its own.
  more_->setPopupMode(QToolButton::InstantPopup);
  // setMenu() does not take ownership, so the button is made the menu's parent to delete it.
  menu_ = new QMenu(more_);
  menu_->setObjectName(QStringLiteral("report.menu"));
  connect(menu_->addAction(QStringLiteral("Resend to all")), &QAction::triggered, this, &ReportRow::resendRequested);
  connect(menu_->addAction(QStringLiteral("View details")), &QAction::triggered, this, &ReportRow::openRequested);
  more_->setMenu(menu_);
  actionsLayout->addWidget(more_);
  layout->addWidget(actions);
  // Tab goes from the row to Send and then to the menu button. This comes last because
  // setTabOrder() needs widgets of the same window, which the layouts have made them by now.
  setTabOrder(this, send_);
  setTabOrder(send_, more_);
}

void ReportRow::display(const Json& report, bool archived) {
  // Spares resetting the widgets when nothing changed. shown_ lets the comparison count only once
  // a report has been displayed. Whatever else the row comes to depend on must join this test, or
  // its changes will not show.
  if (shown_ && archived == archived_ && report == report_) return;
  shown_ = true;
  report_ = report;
  archived_ = archived;
  const QString status = reportStatus(report);
  dot_->setStatus(statusDotColour(status), status);
  const QString name = textAt(report, "backup_set_name", QStringLiteral("Unknown"));
  name_->setText(name);
  archivedTag_->setVisible(archived);
  destination_->setText(textAt(report, "destination_label"));
  completed_->setText(rowCompleted(report));
  std::vector<Pill> chips;
  // Counts of 0 or less are left out except for the total: an empty report gives just "Total 0".
  for (int i = 0; i < 5; ++i) {
    const std::int64_t n = countAt(report, kChipKeys[i]);
    if (i == 0 || n > 0) chips.push_back({QStringLiteral("%1 %2").arg(QString::fromLatin1(kChipNames[i])).arg(n), chipColour(i)});
  }
  files_->setPills(std::move(chips));
  uploaded_->setText(formatBytes(countAt(report, "bytes_uploaded")));
  // Only presence counts: the value is not read, and a null is the same as no key.
  const bool mailed = presentAt(report, "email_sent_at");
  email_->setPixmap(iconPixmap(mailed ? QStringLiteral("check_circle") : QStringLiteral("block"), 18,
                               mailed ? AppTheme::success() : AppTheme::muted()));
  email_->setToolTip(mailed ? QStringLiteral("Email sent") : QStringLiteral("Not yet emailed"));
  // The icon has no text, so a screen reader gets the words of the tooltip.
  email_->setAccessibleName(email_->toolTip());
  // Reads the label back, so it must come after completed_ is filled above.
  setAccessibleName(QStringLiteral("%1, %2, completed %3").arg(name, status, completed_->text()));
  send_->setAccessibleName(QStringLiteral("Send report of ") + name);
}

QStringList ReportRow::fileChips() const { return files_->texts(); }

// isVisibleTo() tells whether the tag would show if the row did, so the answer is right even while
// the row itself is hidden.
bool ReportRow::archivedShown() const { return archivedTag_->isVisibleTo(this); }

// Notes the hover state and asks for a repaint, then still passes the event on, since the base
// class handles the other types too.
bool ReportRow::event(QEvent* event) {
  if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) {
    hovered_ = event->type() == QEvent::HoverEnter;
    update();
  }
  return QFrame::event(event);
}

void ReportRow::paintEvent(QPaintEvent*) {
  // Painted rather than styled: a style sheet per row would cost more than the row.
  QPainter p(this);
  // Hover and focus share a background; the bar at the left edge is what sets focus apart.
  p.fillRect(rect(), hovered_ || hasFocus() ? AppTheme::surface() : QColor(Qt::white));
  p.fillRect(QRect(0, 0, width(), 1), AppTheme::border());
  if (hasFocus()) p.fillRect(QRect(0, 0, 3, height()), AppTheme::brand());
}

// Opens on release inside the row, so dragging off it cancels. The buttons accept their own left
// clicks, which therefore do not open the report as well.
void ReportRow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit openRequested();
  QFrame::mouseReleaseEvent(event);
}

// Keys handled here stop at the row; others go to the base class, which lets them travel on to the
// parent.
void ReportRow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    emit openRequested();
    return;
  }
  QFrame::keyPressEvent(event);
}

ReportListHeader::ReportListHeader(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("reports.listHeader"));
  auto* layout = rowLayout(this);
  auto* spacer = new QWidget;
  // Stands in for the status dot, so that the first title starts above the names.
  spacer->setFixedWidth(kDot);
  layout->addWidget(spacer);
  layout->addWidget(headerLabel(QStringLiteral("Backup Set"), 0), 1);
  layout->addWidget(headerLabel(QStringLiteral("Completed"), kCompleted));
  layout->addWidget(headerLabel(QStringLiteral("Files"), kFiles));
  layout->addWidget(headerLabel(QStringLiteral("Uploaded"), kUploaded, Qt::AlignRight));
  layout->addWidget(headerLabel(QStringLiteral("Email"), kEmail, Qt::AlignHCenter));
  // An empty label holds the place of the buttons; without it the name column would stretch
  // further than in the rows and shift the titles after it.
  layout->addWidget(headerLabel(QString(), kActions));
}

}  // namespace corvane::ui
