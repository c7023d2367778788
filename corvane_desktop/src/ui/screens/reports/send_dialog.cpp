/*
 * Builds the recipient dialog once in the constructor and from then on treats RecipientPicker as
 * the single source of what is shown. Row clicks, check boxes, the address field and the chip
 * buttons change the picker and then call redraw(), which copies its state back into the widgets.
 * The build methods fill the member pointers that setKeyboardOrder() and redraw() use without
 * checks, so they have to run first. "Send Report" copies the picker's recipients into result_
 * before accepting; closing by reject() leaves result_ empty.
 */
#include "ui/screens/reports/send_dialog.h"

#include <QtCore/QPointer>

#include <algorithm>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/screens/reports/report_json.h"
#include "ui/screens/reports/usage_rules.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/status_dot.h"
#include "ui/widgets/tinted_box.h"

namespace corvane::ui {

namespace {

// One notification address: a click anywhere on the row flips it.
class EntryRow : public QFrame {
 public:
  // The callback must not be empty, since a click calls it unchecked.
  EntryRow(std::function<void()> onClick) : onClick_(std::move(onClick)) { setCursor(Qt::PointingHandCursor); }

 protected:
  // Acts on release and only with the pointer still inside, so dragging off the row before letting
  // go cancels the click. A click on the check box is consumed by the box and does not flip the
  // address a second time here.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onClick_();
  }

 private:
  std::function<void()> onClick_;
};

QFrame* summaryFrame() {
  auto* box = new QFrame;
  box->setProperty("inset", true);
  box->setObjectName(QStringLiteral("sendDialog.summary"));
  return box;
}

}  // namespace

// Returned without a parent; the SendDialog constructor takes ownership when the box is passed to
// it.
QWidget* reportSummaryBox(const Json& report) {
  auto* box = summaryFrame();
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(spacing::m, spacing::m, spacing::m, spacing::m);
  layout->setSpacing(spacing::m);
  auto* dot = new StatusDot(10);
  const QString status = reportStatus(report);
  dot->setStatus(statusDotColour(status), status);
  layout->addWidget(dot, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* name = named(textLabel(textAt(report, "backup_set_name", QStringLiteral("Unknown")), 14, QFont::DemiBold),
                     QStringLiteral("sendDialog.setName"));
  texts->addWidget(name);
  // Without a usable completion time the line is left out altogether, and the name stands alone
  // beside the dot.
  if (const auto when = completedAt(report)) {
    auto* completed =
        named(muted(textLabel(QStringLiteral("Completed ") + when->toString(QStringLiteral("yyyy-MM-dd HH:mm")), 12)),
              QStringLiteral("sendDialog.completed"));
    texts->addWidget(completed);
  }
  layout->addLayout(texts, 1);
  return box;
}

QWidget* periodSummaryBox(const QString& startText, const QString& endText) {
  auto* box = summaryFrame();
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(spacing::m, spacing::m, spacing::m, spacing::m);
  layout->setSpacing(spacing::m);
  layout->addWidget(iconLabel(QStringLiteral("date_range"), 20, AppTheme::brand()));
  // periodLine() takes a report-like JSON object, so the two texts are wrapped under the keys it
  // is given here.
  Json period = {{"period_start", startText.toStdString()}, {"period_end", endText.toStdString()}};
  auto* line = named(textLabel(periodLine(period), 14, QFont::DemiBold), QStringLiteral("sendDialog.period"));
  layout->addWidget(line, 1);
  return box;
}

// The picker is built from the entries before any widget exists, so the first redraw() already
// shows its starting ticks. `box` must not be null.
SendDialog::SendDialog(SendDialogKind kind, const QString& title, QWidget* box,
                       const std::vector<NotificationEntry>& entries, QWidget* parent)
    : QDialog(parent), kind_(kind), entries_(entries), picker_(entries) {
  setObjectName(kind == SendDialogKind::backupReport ? QStringLiteral("sendReportDialog")
                                                     : QStringLiteral("sendUsageDialog"));
  setWindowTitle(title);
  setAccessibleName(title);
  setStyleSheet(QStringLiteral("QDialog { background: white; border: 1px solid %1; }")
                    .arg(AppTheme::border().name()));
  setFixedWidth(560);
  setMaximumHeight(720);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(spacing::xl, spacing::xl, spacing::xl, spacing::l);
  outer->setSpacing(spacing::l);
  outer->addLayout(buildHeader(title));
  box->setParent(this);
  outer->addWidget(box);
  // Only the middle has a stretch factor, so it absorbs height changes while header, box and
  // footer keep theirs.
  outer->addWidget(buildMiddle(), 1);
  outer->addLayout(buildFooter());
  // By now every layout is installed in the dialog, so the widgets share one window, which
  // setTabOrder() requires.
  setKeyboardOrder();
  redraw();
}

QHBoxLayout* SendDialog::buildHeader(const QString& title) {
  auto* header = new QHBoxLayout;
  header->setSpacing(spacing::m);
  auto* sendIcon = iconLabel(QStringLiteral("send"), 22, AppTheme::brand());
  sendIcon->setFixedSize(40, 40);
  sendIcon->setAlignment(Qt::AlignCenter);
  sendIcon->setStyleSheet(QStringLiteral("background: rgba(6, 96, 193, 22); border-radius: 10px;"));
  header->addWidget(sendIcon, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(named(textLabel(title, 18, QFont::Bold), QStringLiteral("sendDialog.title")));
  titles->addWidget(muted(wrappedLabel(QStringLiteral("Delivers a PDF copy to the recipients you select."), 13)));
  header->addLayout(titles, 1);
  close_ = new QToolButton;
  close_->setObjectName(QStringLiteral("sendDialog.close"));
  close_->setToolTip(QStringLiteral("Close"));
  close_->setAccessibleName(QStringLiteral("Close"));
  close_->setAutoRaise(true);
  close_->setIcon(QIcon(iconPixmap(QStringLiteral("close"), 20, AppTheme::muted())));
  connect(close_, &QToolButton::clicked, this, &QDialog::reject);
  header->addWidget(close_, 0, Qt::AlignTop);
  return header;
}

// The only part that scrolls: the notification rows and the typed recipients.
QScrollArea* SendDialog::buildMiddle() {
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("sendDialog.scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  // The content follows the viewport's width, which matters because the horizontal scroll bar is
  // switched off.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A scroll area accepts focus by default and would add an extra Tab stop between the fields.
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* middle = new QWidget;
  middle->setStyleSheet(QStringLiteral("background: white;"));
  auto* body = new QVBoxLayout(middle);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(spacing::s);
  addEntries(body);
  addRecipientField(body);
  body->addStretch(1);
  scroll->setWidget(middle);
  scroll_ = scroll;
  middle_ = middle;
  return scroll;
}

// Creates one row per entry, or the information box when there are none. checks_ then stays empty,
// and the loops over it do nothing.
void SendDialog::addEntries(QVBoxLayout* body) {
  if (!entries_.empty()) {
    body->addWidget(textLabel(QStringLiteral("Notification list"), 14, QFont::DemiBold));
    auto* list = new QFrame;
    list->setObjectName(QStringLiteral("sendDialog.entries"));
    list->setProperty("inset", true);
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(spacing::xs, spacing::xs, spacing::xs, spacing::xs);
    listLayout->setSpacing(0);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      // The lower-cased copy is both shown and captured by value in the callbacks below, which
      // outlive this loop pass.
      const QString address = entries_[i].email.toLower();
      const bool enabled = entries_[i].enabled;
      auto* row = new EntryRow([this, address] {
        picker_.flip(address);
        redraw();
      });
      row->setObjectName(QStringLiteral("sendDialog.entry.%1").arg(i));
      auto* rowLayout = new QHBoxLayout(row);
      rowLayout->setContentsMargins(spacing::s, spacing::xs, spacing::s, spacing::xs);
      rowLayout->setSpacing(spacing::s);
      auto* check = new QCheckBox;
      check->setObjectName(QStringLiteral("sendDialog.entry.%1.check").arg(i));
      check->setAccessibleName(address + (enabled ? QString() : QStringLiteral(" (disabled)")));
      // Passes the box's new state instead of flipping, so the picker ends up equal to the box
      // whatever it held before.
      connect(check, &QCheckBox::toggled, this, [this, address](bool on) {
        picker_.setTicked(address, on);
        redraw();
      });
      rowLayout->addWidget(check);
      const QColor tone = enabled ? AppTheme::ink() : AppTheme::muted();
      rowLayout->addWidget(iconLabel(QStringLiteral("mail"), 16, enabled ? AppTheme::brand() : AppTheme::muted()));
      auto* label = named(textLabel(address, 13), QStringLiteral("sendDialog.entry.%1.address").arg(i));
      label->setStyleSheet(QStringLiteral("color: %1;").arg(tone.name()));
      rowLayout->addWidget(label, 1);
      // The usage variant dims a switched-off entry but shows no tag.
      if (!enabled && kind_ == SendDialogKind::backupReport) {
        auto* tag = new Chip(QStringLiteral("disabled"), AppTheme::muted());
        tag->setObjectName(QStringLiteral("sendDialog.entry.%1.disabled").arg(i));
        rowLayout->addWidget(tag);
      }
      row->setProperty("dimmed", !enabled);
      listLayout->addWidget(row);
      // Pushed in the order of entries_, because redraw() pairs checks_[i] with entries_[i].
      checks_.push_back(check);
    }
    body->addWidget(list);
  } else {
    auto* info = new TintedBox(AppTheme::brand(), QStringLiteral("info"));
    info->setObjectName(QStringLiteral("sendDialog.emptyBox"));
    info->addText(QStringLiteral("No notification emails configured. Add recipients below or in Settings → Notifications."));
    body->addWidget(info);
  }
}

void SendDialog::addRecipientField(QVBoxLayout* body) {
  auto* additional = textLabel(QStringLiteral("Additional recipients"), 14, QFont::DemiBold);
  additional->setContentsMargins(0, spacing::s, 0, 0);
  body->addWidget(additional);
  auto* fieldRow = new QHBoxLayout;
  fieldRow->setSpacing(spacing::s);
  email_ = new QLineEdit;
  email_->setObjectName(QStringLiteral("sendDialog.email"));
  email_->setAccessibleName(QStringLiteral("Additional recipient email"));
  email_->setPlaceholderText(QStringLiteral("name@example.com"));
  email_->addAction(QIcon(iconPixmap(QStringLiteral("mail"), 16, AppTheme::muted())), QLineEdit::LeadingPosition);
  connect(email_, &QLineEdit::returnPressed, this, [this] { addTyped(); });
  fieldRow->addWidget(email_, 1);
  add_ = named(pushButton(QStringLiteral("Add")), QStringLiteral("sendDialog.add"));
  connect(add_, &QPushButton::clicked, this, [this] { addTyped(); });
  fieldRow->addWidget(add_);
  body->addLayout(fieldRow);
  error_ = named(textLabel(QString(), 12), QStringLiteral("sendDialog.error"));
  error_->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::error().name()));
  AppTheme::keepRoomWhenHidden(error_);
  body->addWidget(error_);
  chips_ = new QWidget;
  chips_->setObjectName(QStringLiteral("sendDialog.chips"));
  chipsLayout_ = new QVBoxLayout(chips_);
  chipsLayout_->setContentsMargins(0, 0, 0, 0);
  chipsLayout_->setSpacing(spacing::xs);
  // This stretch stays the last item for good: redraw() clears down to one item and inserts the
  // chips in front of it.
  chipsLayout_->addStretch(1);
  body->addWidget(chips_);
}

QHBoxLayout* SendDialog::buildFooter() {
  auto* footer = new QHBoxLayout;
  footer->setSpacing(spacing::s);
  footerIcon_ = new QLabel;
  footer->addWidget(footerIcon_);
  footer_ = named(textLabel(QString(), 13, QFont::Medium), QStringLiteral("sendDialog.footer"));
  footer->addWidget(footer_, 1);
  cancel_ = named(pushButton(QStringLiteral("Cancel")), QStringLiteral("sendDialog.cancel"));
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  footer->addWidget(cancel_);
  send_ = named(pushButton(QStringLiteral("Send Report"), QStringLiteral("filled")), QStringLiteral("sendDialog.send"));
  // The list is stored before accept(), so whoever reacts to the closing can already read
  // result(). With no recipients the dialog stays open.
  connect(send_, &QPushButton::clicked, this, [this] {
    result_ = picker_.recipients();
    if (!result_.empty()) accept();
  });
  footer->addWidget(send_);
  return footer;
}

// Links each widget to the one before it, giving for two rows: check 0, check 1, field, Add,
// Cancel, Send, close. The close button sits in the header, which is added first, so without this
// it would come early in the Tab order.
void SendDialog::setKeyboardOrder() {
  QWidget* previous = nullptr;
  auto chain = [&previous](QWidget* w) {
    if (previous) QWidget::setTabOrder(previous, w);
    previous = w;
  };
  for (QCheckBox* c : checks_) chain(c);
  chain(email_);
  chain(add_);
  chain(cancel_);
  chain(send_);
  chain(close_);
}

// Visibility is read first because setWindowFlags() hides the window; a dialog that was open has
// to be shown again afterwards. Size is settled before the move, since centring uses the dialog's
// own rectangle.
void SendDialog::cancelOnClickOutside() {
  QWidget* over = parentWidget() ? parentWidget()->window() : nullptr;
  const bool wasVisible = isVisible();
  setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
  adjustSize();
  // For a 1200 x 800 parent window at screen position (100, 50) the centre is (699, 449). A 560 x
  // 600 dialog has its centre at (279, 299), so it moves to (420, 150).
  if (over) move(over->mapToGlobal(over->rect().center()) - rect().center());
  if (wasVisible) show();
  email_->setFocus();
}

void SendDialog::mousePressEvent(QMouseEvent* event) {
  // The type bits are masked and compared as a whole, because Popup and Dialog share the Window
  // bit and a plain bit test would match both. Until cancelOnClickOutside() has run, presses go to
  // QDialog as usual.
  if ((windowFlags() & Qt::WindowType_Mask) == Qt::Popup && !rect().contains(event->position().toPoint())) {
    event->accept();
    reject();
    return;
  }
  QDialog::mousePressEvent(event);
}

void SendDialog::addTyped() {
  // The text is cleared only on success. "someone@nodot" stays in the field for correcting, while
  // redraw() shows the picker's message.
  if (picker_.add(email_->text()) == RecipientPicker::AddResult::added) email_->clear();
  redraw();
}

// Brings every changing widget in line with the picker. It can run at any time after construction;
// visibility and texts are set before the sizes at the end, because hidden or empty widgets alter
// the size hints.
void SendDialog::redraw() {
  for (std::size_t i = 0; i < checks_.size(); ++i) {
    // setChecked() emits toggled, whose handler writes to the picker and calls redraw() again;
    // blocking the signal stops that re-entry.
    QSignalBlocker block(checks_[i]);
    checks_[i]->setChecked(picker_.ticked(entries_[i].email));
  }
  error_->setText(picker_.error());
  error_->setVisible(!picker_.error().isEmpty());
  // The chips of the typed addresses, in the order added.
  while (chipsLayout_->count() > 1) {
    QLayoutItem* item = chipsLayout_->takeAt(0);
    // Deleted later, not at once: this may be running from the click of the remove button inside
    // this very chip. The layout item is no QObject and can go immediately.
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  int at = 0;
  for (const QString& address : picker_.additional()) {
    auto* chip = new QFrame;
    chip->setObjectName(QStringLiteral("sendDialog.chip.") + address);
    chip->setStyleSheet(QStringLiteral("QFrame { background: rgba(6, 96, 193, 26); border-radius: 12px; }"));
    auto* layout = new QHBoxLayout(chip);
    layout->setContentsMargins(spacing::s + 2, 2, 2, 2);
    layout->setSpacing(2);
    auto* text = textLabel(address, 12, QFont::Medium);
    // QLabel derives from QFrame, so the chip's own QFrame rule would reach this label and tint it
    // a second time.
    text->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(AppTheme::brand().name()));
    layout->addWidget(text);
    auto* remove = new QToolButton;
    remove->setObjectName(QStringLiteral("sendDialog.chip.") + address + QStringLiteral(".remove"));
    remove->setAccessibleName(QStringLiteral("Remove ") + address);
    remove->setToolTip(QStringLiteral("Remove"));
    remove->setAutoRaise(true);
    remove->setIcon(QIcon(iconPixmap(QStringLiteral("close"), 14, AppTheme::brand())));
    remove->setIconSize(QSize(14, 14));
    // The address is captured as a copy, since the loop's reference points into the list that
    // removeAdditional() changes.
    connect(remove, &QToolButton::clicked, this, [this, address] {
      picker_.removeAdditional(address);
      redraw();
    });
    layout->addWidget(remove);
    // Two chips land at 0 and 1, pushing the stretch to 2.
    chipsLayout_->insertWidget(at++, chip, 0, Qt::AlignLeft);
  }
  chips_->setVisible(!picker_.additional().empty());
  // One flag drives footer colour, icon and the Send button, so they cannot disagree.
  const bool any = !picker_.recipients().empty();
  footer_->setText(picker_.footerText());
  footer_->setStyleSheet(QStringLiteral("color: %1;").arg((any ? AppTheme::success() : AppTheme::muted()).name()));
  footerIcon_->setPixmap(iconPixmap(any ? QStringLiteral("check_circle") : QStringLiteral("info"), 18,
                                    any ? AppTheme::success() : AppTheme::muted()));
  send_->setEnabled(any);
  // The middle part takes the room its content asks for, and scrolls only
  // beyond what keeps the dialog within 720 px.
  middle_->adjustSize();
  // Content of 300 px gives a minimum of 302 and no scrolling; content of 600 px is held at 440,
  // leaving 280 of the 720 px for the other parts.
  scroll_->setMinimumHeight(std::min(middle_->sizeHint().height() + 2, 440));
  // An open dialog has to be resized by hand when chips come or go; a hidden one gets its size
  // when shown.
  if (isVisible()) adjustSize();
}

}  // namespace corvane::ui
