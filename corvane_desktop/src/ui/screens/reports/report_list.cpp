/*
 * Shows reports as painted rows over a flat model. display() swaps the reports and their texts in
 * one model reset; the delegate paints from those texts and hands left clicks back to
 * rowClicked(), which compares the position with the column rectangles to choose between sending,
 * the menu and the detail. Painting, hit testing, tooltips and the header take their geometry from
 * reportColumns(), so a column changed there changes in all of them. The two menus are shared by
 * the rows and act on the row stored when one is opened.
 */
#include "ui/screens/reports/report_list.h"

#include <QtCore/QAbstractListModel>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QHelpEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QMenu>
#include <QtWidgets/QStyledItemDelegate>
#include <QtWidgets/QToolTip>

#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

// Holds borrowed report pointers and the texts of their rows in two vectors with the same indexes;
// row n of the view is element n of both.
class ReportListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;
  void reset(std::vector<const Json*> reports, std::vector<ReportRowTexts> texts) {
    beginResetModel();
    reports_ = std::move(reports);
    texts_ = std::move(texts);
    // Keeps both vectors equally long, so that one row check covers both: with 3 reports and 2
    // texts, the third row gets empty default texts; surplus texts are dropped.
    texts_.resize(reports_.size());
    endResetModel();
  }
  int rowCount(const QModelIndex& parent = {}) const override {
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(reports_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const ReportRowTexts& t = texts_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole) return t.name;
    if (role == Qt::AccessibleTextRole) return t.spoken();
    return {};
  }
  // Neither accessor checks the row, so callers must pass 0 to rowCount() - 1. The reference leads
  // to the caller's own object and lasts no longer than that does.
  const Json& report(int row) const { return *reports_[static_cast<std::size_t>(row)]; }
  const ReportRowTexts& texts(int row) const { return texts_[static_cast<std::size_t>(row)]; }

 private:
  std::vector<const Json*> reports_;
  std::vector<ReportRowTexts> texts_;
};

namespace {

// Renders each combination of name, size and colour once and keeps it for the life of the process.
// Later insertions into a std::map leave its elements in place, so a returned reference stays good
// while other icons are added.
const QPixmap& cachedIcon(const QString& name, int px, const QColor& colour) {
  static std::map<QString, QPixmap> cache;
  const QString key = name + QString::number(px) + colour.name();
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, iconPixmap(name, px, colour)).first;
  return it->second;
}

// Paints the rows and turns mouse and tooltip events on them into actions. It keeps no state of a
// row: texts come from the list by row number, rectangles from option.rect.
class RowPainter : public QStyledItemDelegate {
 public:
  RowPainter(ReportList* list) : QStyledItemDelegate(list), list_(list) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return {option.rect.width(), kReportRowHeight};
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // A reference, to spare copying the strings and pills on each paint; it holds only until the
    // next model reset.
    const ReportRowTexts& t = list_->rowTexts(index.row());
    const QRect r = option.rect;
    // The current row is marked only while the list itself has the keyboard focus.
    const bool current = (option.state & QStyle::State_HasFocus) && list_->hasFocus();
    p->save();
    p->fillRect(r, (option.state & QStyle::State_MouseOver) || current ? AppTheme::surface() : QColor(Qt::white));
    p->fillRect(QRect(r.left(), r.top(), r.width(), 1), AppTheme::border());
    if (current) p->fillRect(QRect(r.left(), r.top(), 3, r.height()), AppTheme::brand());
    const ReportColumns c = reportColumns(r);
    p->setRenderHint(QPainter::Antialiasing);
    // Status dot.
    p->setPen(Qt::NoPen);
    p->setBrush(t.dot);
    // QRect::center() rounds down: a dot column covering x 16 to 27 gives 21, so the 10 px circle
    // runs from 16.5 to 26.5.
    p->drawEllipse(QRectF(c.dot.center().x() - 4.5, c.dot.center().y() - 4.5, 10, 10));
    // Name, tag and destination.
    const QFont nameFont = AppTheme::font(14, QFont::DemiBold);
    const QFont pillFont = AppTheme::font(12, QFont::DemiBold);
    const std::vector<Pill> tag = {{QStringLiteral("Archived"), AppTheme::muted()}};
    // The tag's width and its 8 px gap are taken off the name's room before eliding, so a long
    // name is cut short of the tag and does not push it into the next column.
    const int tagWidth = t.archived ? pillsWidth(tag, pillFont) + 8 : 0;
    p->setFont(nameFont);
    p->setPen(AppTheme::ink());
    const QString name = QFontMetrics(nameFont).elidedText(t.name, Qt::ElideRight, std::max(20, c.name.width() - tagWidth));
    const QRect nameLine(c.name.left(), r.top() + 8, c.name.width(), 22);
    p->drawText(nameLine, Qt::AlignLeft | Qt::AlignVCenter, name);
    if (t.archived) {
      // Measured from the elided text, so the tag follows the visible name directly and not the
      // end of the column.
      const int x = c.name.left() + QFontMetrics(nameFont).horizontalAdvance(name) + 8;
      paintPills(*p, QPoint(x, nameLine.top()), tag, pillFont);
    }
    const QFont small = AppTheme::font(12);
    p->setFont(small);
    p->setPen(AppTheme::muted());
    p->drawText(QRect(c.name.left(), r.top() + 31, c.name.width(), 18), Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(small).elidedText(t.destination, Qt::ElideRight, c.name.width()));
    // Completed, files, uploaded.
    const QFont body = AppTheme::font(13);
    p->setFont(body);
    p->setPen(AppTheme::ink());
    p->drawText(c.completed, Qt::AlignLeft | Qt::AlignVCenter, t.completed);
    // Half of the 22 px pill height above the centre, which puts the pills in the middle of the
    // row.
    paintPills(*p, QPoint(c.files.left(), c.files.center().y() - 11), t.chips, pillFont);
    p->setFont(body);
    p->setPen(AppTheme::ink());
    p->drawText(c.uploaded, Qt::AlignRight | Qt::AlignVCenter, t.uploaded);
    // E-mail icon.
    const QPixmap& mail = t.emailed ? cachedIcon(QStringLiteral("check_circle"), 18, AppTheme::success())
                                    : cachedIcon(QStringLiteral("block"), 18, AppTheme::muted());
    p->drawPixmap(c.email.center().x() - 9, c.email.center().y() - 9, mail);
    // "Send" and "More actions".
    p->setPen(QPen(AppTheme::border(), 1));
    p->setBrush(Qt::white);
    // A 1 px pen is centred on its path; the half pixel inset puts the line on whole pixels and
    // inside the rectangle.
    p->drawRoundedRect(QRectF(c.send).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p->drawPixmap(c.send.left() + 10, c.send.center().y() - 7, cachedIcon(QStringLiteral("send"), 14, AppTheme::brand()));
    p->setFont(AppTheme::font(13, QFont::DemiBold));
    p->setPen(AppTheme::brand());
    // The 14 px icon starts 10 px in and ends at 24, which leaves 4 px before the text at 28.
    p->drawText(c.send.adjusted(28, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Send"));
    p->drawPixmap(c.more.center().x() - 9, c.more.center().y() - 9,
                  cachedIcon(QStringLiteral("more_vert"), 18, AppTheme::muted()));
    p->restore();
  }

  // Acts on release, as buttons do, and only if the pointer is still within the row. Positions and
  // option.rect are both in viewport coordinates, which rowClicked() expects.
  bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
    if (event->type() == QEvent::MouseButtonRelease) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton && option.rect.contains(mouse->position().toPoint())) {
        list_->rowClicked(index.row(), mouse->position().toPoint());
        return true;
      }
    }
    return false;
  }

  // Tests the columns that have a tip of their own. Elsewhere, such as over the completion time,
  // or when the name is empty, the tip stays empty and one still showing is hidden.
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    if (event->type() != QEvent::ToolTip || !index.isValid()) return false;
    const ReportColumns c = reportColumns(option.rect);
    const ReportRowTexts t = list_->textsAt(index.row());
    QString tip;
    if (c.email.contains(event->pos())) tip = t.emailTooltip();
    else if (c.more.contains(event->pos())) tip = QStringLiteral("More actions");
    else if (c.send.contains(event->pos())) tip = QStringLiteral("Send this report by email");
    else if (c.name.contains(event->pos())) tip = t.name;
    if (tip.isEmpty()) {
      QToolTip::hideText();
      return false;
    }
    QToolTip::showText(event->globalPos(), tip, view->viewport());
    return true;
  }

 private:
  ReportList* list_;
};

}  // namespace

ReportList::ReportList(QWidget* parent) : QListView(parent) {
  setObjectName(QStringLiteral("reports.list.rows"));
  setAccessibleName(QStringLiteral("Backup reports"));
  // The model, the delegate and both menus get the list as parent, which deletes them with it.
  model_ = new ReportListModel(this);
  setModel(model_);
  setItemDelegate(new RowPainter(this));
  // Lets the view measure one row for all; this relies on sizeHint() giving each row the same
  // height.
  setUniformItemSizes(true);
  setFrameShape(QFrame::NoFrame);
  // Rows are never selected; the current index alone marks the row that the keyboard works on.
  setSelectionMode(QAbstractItemView::NoSelection);
  // This keeps editors from opening; mouse events still reach the delegate's editorEvent().
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setMouseTracking(true);
  viewport()->setAttribute(Qt::WA_Hover);
  viewport()->setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setStyleSheet(QStringLiteral("QListView { background: white; border: none; }"));
  moreMenu_ = new QMenu(this);
  moreMenu_->setObjectName(QStringLiteral("report.menu"));
  keyMenu_ = new QMenu(this);
  keyMenu_->setObjectName(QStringLiteral("report.keyMenu"));
  // Looks the row up when an action fires, not when the menu opens. If the list has shrunk
  // meanwhile, say to 5 rows with the menu opened on row 7, the result is null and no signal goes
  // out.
  auto current = [this]() -> const Json* { return menuRow_ >= 0 && menuRow_ < count() ? &reportAt(menuRow_) : nullptr; };
  // Adds an entry that emits the given signal with the menu's report. `current` and `signal` are
  // captured by value because the connection outlives this constructor.
  auto add = [this, current](QMenu* menu, const QString& text, void (ReportList::*signal)(const Json&)) {
    connect(menu->addAction(text), &QAction::triggered, this, [this, current, signal] {
      if (const Json* report = current()) {
        const Json copy = *report;  // the signal may reset the list
        emit(this->*signal)(copy);
      }
    });
  };
  add(moreMenu_, QStringLiteral("Resend to all"), &ReportList::resendRequested);
  add(moreMenu_, QStringLiteral("View details"), &ReportList::openRequested);
  add(keyMenu_, QStringLiteral("Send"), &ReportList::sendRequested);
  add(keyMenu_, QStringLiteral("Resend to all"), &ReportList::resendRequested);
  add(keyMenu_, QStringLiteral("View details"), &ReportList::openRequested);
  // Activating the current row, for example with Enter, ends in the same signal as a click on the
  // row's plain area.
  connect(this, &QListView::activated, this, [this](const QModelIndex& index) {
    if (index.isValid()) {
      const Json copy = reportAt(index.row());
      emit openRequested(copy);
    }
  });
}

void ReportList::display(std::vector<const Json*> reports, std::vector<ReportRowTexts> texts) {
  // Read before the reset, which clears the current index. The row number is kept, not the report:
  // with row 4 current, a new list of 10 has its own row 4 current, and a list of 3 has none.
  const int previous = currentIndex().isValid() ? currentIndex().row() : -1;
  model_->reset(std::move(reports), std::move(texts));
  if (previous >= 0 && previous < count()) setCurrentIndex(model_->index(previous));
  // As tall as the rows: the page scrolls, not the list.
  setFixedHeight(count() * kReportRowHeight);
}

int ReportList::count() const { return model_->rowCount(); }
const Json& ReportList::reportAt(int row) const { return model_->report(row); }
// A copy that survives a later display(), unlike the reference from rowTexts().
ReportRowTexts ReportList::textsAt(int row) const { return model_->texts(row); }
const ReportRowTexts& ReportList::rowTexts(int row) const { return model_->texts(row); }
QRect ReportList::rowRect(int row) const { return visualRect(model_->index(row)); }
QRect ReportList::sendRect(int row) const { return reportColumns(rowRect(row)).send; }
QRect ReportList::moreRect(int row) const { return reportColumns(rowRect(row)).more; }
QRect ReportList::emailRect(int row) const { return reportColumns(rowRect(row)).email; }

// Makes the row current first, so the keyboard carries on from where the mouse was. Send and the
// menu button are tested before the fallback because both lie within the row that otherwise opens
// the detail.
void ReportList::rowClicked(int row, const QPoint& position) {
  if (row < 0 || row >= count()) return;
  setCurrentIndex(model_->index(row));
  const Json copy = reportAt(row);
  if (sendRect(row).contains(position)) {
    emit sendRequested(copy);
  } else if (moreRect(row).contains(position)) {
    openMenu(moreMenu_, row, viewport()->mapToGlobal(moreRect(row).bottomLeft()));
  } else {
    emit openRequested(copy);
  }
}

void ReportList::openMenu(QMenu* menu, int row, const QPoint& globalPosition) {
  // Stored before the menu shows: popup() returns at once, and the actions read the row later.
  menuRow_ = row;
  menu->popup(globalPosition);
}

// A right click takes the row under the pointer, which need not be the current one. Other reasons,
// such as the menu key, take the current row and place the menu at its centre; without a row
// nothing opens.
void ReportList::contextMenuEvent(QContextMenuEvent* event) {
  const QModelIndex index = event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex();
  if (!index.isValid()) return;
  const QPoint at = event->reason() == QContextMenuEvent::Mouse ? event->globalPos()
                                                                  : viewport()->mapToGlobal(rowRect(index.row()).center());
  openMenu(keyMenu_, index.row(), at);
}

void ReportList::keyPressEvent(QKeyEvent* event) {
  // Focus arriving with nothing current starts on the first row.
  if (!currentIndex().isValid() && count() > 0 && (event->key() == Qt::Key_Down || event->key() == Qt::Key_Return)) {
    setCurrentIndex(model_->index(0));
    // Down stops here, since the base class would go on to the second row. Return falls through,
    // so that the base class handles it for the row just made current.
    if (event->key() == Qt::Key_Down) return;
  }
  QListView::keyPressEvent(event);
}

void ReportList::wheelEvent(QWheelEvent* event) {
  event->ignore();  // the page scrolls, the list never does
}

ReportListHeader::ReportListHeader(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("reports.listHeader"));
  setFixedHeight(32);
}

// Titles line up with the rows only while the header is as wide as the list, since the name column
// depends on the width. The actions column has no title.
void ReportListHeader::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(AppTheme::font(12, QFont::DemiBold));
  p.setPen(AppTheme::muted());
  const ReportColumns c = reportColumns(rect());
  p.drawText(c.name, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Backup Set"));
  p.drawText(c.completed, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Completed"));
  p.drawText(c.files, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Files"));
  p.drawText(c.uploaded, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("Uploaded"));
  p.drawText(c.email, Qt::AlignHCenter | Qt::AlignVCenter, QStringLiteral("Email"));
}

}  // namespace corvane::ui
