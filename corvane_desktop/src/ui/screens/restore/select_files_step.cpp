/*
 * Presents one restore point as a folder tree beside the current folder's contents and collects
 * the marks the user sets. open() takes ownership of the point and its file tree, while both
 * models and current_ hold plain pointers into that tree, so they have to let go before it is
 * freed. Marks changed in either pane go through toggle(), which refreshes both models, the count
 * and the Continue button. Choosing another day or time only emits pointChosen; the displayed
 * point changes through open(). request() then combines the point with the marked files.
 */
#include "ui/screens/restore/select_files_step.h"

#include <QtCore/QEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QTableView>
#include <QtWidgets/QTreeView>
#include <QtWidgets/QVBoxLayout>

#include <chrono>

#include "ui/helpers/restore_point_marks.h"
#include "ui/screens/restore/file_tree_models.h"
#include "ui/screens/restore/restore_point_rules.h"
#include "ui/screens/restore/restore_texts.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/elided_label.h"
#include "ui/theme/formatting.h"

namespace corvane::ui {

namespace {

// Used for the mark column and the icon column alike; fitColumns() subtracts it twice before
// sharing out the remaining width.
constexpr int kMarkColumnWidth = 32;

// Names the tree's root row and the place heading while the root is current. The fixed text stands
// in when the point has no destination.
QString sourceName(const ManifestInfo* point) {
  if (!point || point->destination.empty()) return QStringLiteral("Backup Source");
  return QString::fromStdString(point->destination);
}

}  // namespace

SelectFilesStep::SelectFilesStep(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("restore.select"));
  setProperty("card", true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(spacing::xl, spacing::l, spacing::xl, spacing::xl);
  layout->setSpacing(spacing::m);

  layout->addLayout(buildHeading());
  layout->addLayout(buildPointRow());
  pointNote_ = restorePointNoteBox(QStringLiteral("restore.select.pointNote"));
  layout->addWidget(pointNote_);
  layout->addWidget(buildBox());
  layout->addLayout(buildButtons());
  // Has to follow the builders, which create the widgets being chained.
  setKeyboardOrder();
  syncMarks();
}

// The title and the count of marked items.
QHBoxLayout* SelectFilesStep::buildHeading() {
  auto* heading = new QHBoxLayout;
  auto* title = textLabel(QStringLiteral("Select Your Files To Be Restored"), 18, QFont::Bold);
  heading->addWidget(title, 1);
  count_ = named(textLabel(QString(), 13, QFont::DemiBold), QStringLiteral("restore.select.count"));
  heading->addWidget(count_);
  return heading;
}

// The restore point: summary, day, time, outside retention.
QHBoxLayout* SelectFilesStep::buildPointRow() {
  auto* pointRow = new QHBoxLayout;
  pointRow->setSpacing(spacing::m);
  summary_ = new QLabel;
  summary_->setObjectName(QStringLiteral("restore.select.summary"));
  summary_->setTextFormat(Qt::PlainText);
  pointRow->addWidget(summary_, 1);
  day_ = new QComboBox;
  day_->setObjectName(QStringLiteral("restore.select.day"));
  day_->setAccessibleName(QStringLiteral("Backup day"));
  day_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  pointRow->addWidget(day_);
  time_ = new QComboBox;
  time_->setObjectName(QStringLiteral("restore.select.time"));
  time_->setAccessibleName(QStringLiteral("Backup time"));
  time_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  pointRow->addWidget(time_);
  outside_ = new QCheckBox(QStringLiteral("Show backup job(s) outside retention"));
  outside_->setObjectName(QStringLiteral("restore.select.outsideRetention"));
  outside_->setToolTip(QStringLiteral("Has no effect yet"));
  outside_->setAccessibleDescription(QStringLiteral("Has no effect yet"));
  connect(outside_, &QCheckBox::toggled, this, [this](bool on) { outsideRetention_ = on; });
  pointRow->addWidget(outside_);
  return pointRow;
}

// The box: the header band over the tree (4 parts of the width) and the list (6).
QFrame* SelectFilesStep::buildBox() {
  auto* box = new QFrame;
  box->setObjectName(QStringLiteral("restore.select.box"));
  box->setProperty("inset", true);
  box->setFixedHeight(500);
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setContentsMargins(1, 1, 1, 1);
  boxLayout->setSpacing(0);
  auto* band = new QWidget;
  auto* bandRow = new QHBoxLayout(band);
  bandRow->setContentsMargins(spacing::m, spacing::s, spacing::m, spacing::s);
  auto* foldersHead = new QWidget;
  auto* foldersRow = new QHBoxLayout(foldersHead);
  foldersRow->setContentsMargins(0, 0, 0, 0);
  foldersRow->addWidget(textLabel(QStringLiteral("Folders"), 13, QFont::DemiBold));
  // The stretch factors 4 and 6 in this band repeat those of the panes below. Change them
  // together, or the headings no longer line up with the tree and the list.
  bandRow->addWidget(foldersHead, 4);
  auto* placeHead = new QWidget;
  auto* placeRow = new QHBoxLayout(placeHead);
  placeRow->setContentsMargins(0, 0, 0, 0);
  placeRow->setSpacing(spacing::xs);
  placeRow->addWidget(iconLabel(QStringLiteral("arrow_forward"), 16, AppTheme::muted()));
  place_ = new ElidedLabel;
  place_->setObjectName(QStringLiteral("restore.select.place"));
  place_->setFont(AppTheme::font(13, QFont::DemiBold));
  placeRow->addWidget(place_, 1);
  bandRow->addWidget(placeHead, 6);
  boxLayout->addWidget(band);
  auto* panes = new QHBoxLayout;
  panes->setSpacing(0);
  panes->addWidget(buildTree(), 4);
  panes->addWidget(buildList(), 6);
  boxLayout->addLayout(panes, 1);
  return box;
}

QTreeView* SelectFilesStep::buildTree() {
  treeModel_ = new FolderTreeModel(marks_, this);
  tree_ = new QTreeView;
  tree_->setObjectName(QStringLiteral("restore.select.tree"));
  tree_->setAccessibleName(QStringLiteral("Folders"));
  tree_->setModel(treeModel_);
  tree_->setHeaderHidden(true);
  tree_->setIndentation(14);
  tree_->setUniformRowHeights(true);
  tree_->setSelectionMode(QAbstractItemView::NoSelection);
  tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tree_->setTextElideMode(Qt::ElideRight);
  // Folding is left to the branch arrows and the keyboard, so a double click on a folder opens it
  // without also collapsing its branch.
  tree_->setExpandsOnDoubleClick(false);
  tree_->setFrameShape(QFrame::NoFrame);
  connect(treeModel_, &FolderTreeModel::toggleRequested, this, [this](const FileTreeNode* node) { markToggled(node); });
  connect(tree_, &QTreeView::clicked, this, &SelectFilesStep::onTreeClicked);
  // Covers opening a folder by keyboard. Where a mouse click triggers this as well as clicked(),
  // the second call does nothing, because setCurrentFolder() ignores the folder already shown.
  connect(tree_, &QTreeView::activated, this, [this](const QModelIndex& index) {
    if (const FileTreeNode* node = treeModel_->nodeAt(index)) setCurrentFolder(node);
  });
  return tree_;
}

// The folder's contents, or "This folder is empty" in their place.
QStackedWidget* SelectFilesStep::buildList() {
  listModel_ = new FolderListModel(marks_, this);
  list_ = new QTableView;
  list_->setObjectName(QStringLiteral("restore.select.list"));
  list_->setAccessibleName(QStringLiteral("Folder contents"));
  list_->setModel(listModel_);
  list_->verticalHeader()->hide();
  list_->verticalHeader()->setDefaultSectionSize(30);
  list_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  list_->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  list_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  list_->horizontalHeader()->setHighlightSections(false);
  list_->setShowGrid(false);
  list_->setWordWrap(false);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setTextElideMode(Qt::ElideRight);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setFrameShape(QFrame::NoFrame);
  // The columns are of fixed size and do not follow the view by themselves. Watching the viewport
  // rather than the table also catches the width lost when a vertical scroll bar appears.
  list_->viewport()->installEventFilter(this);
  connect(listModel_, &FolderListModel::toggleRequested, this, [this](const FileTreeNode* node) { markToggled(node); });
  connect(list_, &QTableView::clicked, this, &SelectFilesStep::onListClicked);
  connect(list_, &QTableView::activated, this, [this](const QModelIndex& index) {
    // An activation is never the tail of a mark click, so the flag is dropped first; otherwise
    // onListClicked() could swallow it.
    markClicked_ = false;
    onListClicked(index);
  });
  emptyFolder_ = new QLabel(QStringLiteral("This folder is empty"));
  emptyFolder_->setObjectName(QStringLiteral("restore.select.emptyFolder"));
  emptyFolder_->setTextFormat(Qt::PlainText);
  emptyFolder_->setProperty("muted", true);
  emptyFolder_->setAlignment(Qt::AlignCenter);
  // The list is added first and is therefore the page shown until setCurrentFolder() picks one.
  listStack_ = new QStackedWidget;
  listStack_->addWidget(list_);
  listStack_->addWidget(emptyFolder_);
  return listStack_;
}

QHBoxLayout* SelectFilesStep::buildButtons() {
  auto* buttons = new QHBoxLayout;
  back_ = new QPushButton(QStringLiteral("Back"));
  back_->setObjectName(QStringLiteral("restore.select.back"));
  back_->setAccessibleName(QStringLiteral("Back"));
  back_->setAutoDefault(false);
  connect(back_, &QPushButton::clicked, this, &SelectFilesStep::backRequested);
  buttons->addWidget(back_);
  buttons->addStretch(1);
  continue_ = new QPushButton(QStringLiteral("Continue"));
  continue_->setObjectName(QStringLiteral("restore.select.continue"));
  continue_->setAccessibleName(QStringLiteral("Continue"));
  continue_->setProperty("filled", true);
  continue_->setAutoDefault(false);
  connect(continue_, &QPushButton::clicked, this, &SelectFilesStep::continueRequested);
  buttons->addWidget(continue_);
  return buttons;
}

// Pickers, the retention box, tree, list, Back, Continue.
void SelectFilesStep::setKeyboardOrder() {
  setTabOrder(day_, time_);
  setTabOrder(time_, outside_);
  setTabOrder(outside_, tree_);
  setTabOrder(tree_, list_);
  setTabOrder(list_, back_);
  setTabOrder(back_, continue_);
}

// The models are children of this widget and are deleted only in the QObject base destructor,
// after the member root_ has already been destroyed. Without the detaching here they would outlive
// the nodes they point to.
SelectFilesStep::~SelectFilesStep() {
  // The models point into the tree: they let go of it first.
  treeModel_->setTree(nullptr, {});
  listModel_->setFolder(nullptr);
}

// Replaces whatever was open. clear() comes first so that the models drop the old tree before
// root_ is reassigned, and the new point is stored before anything that reads point_, such as the
// source filter and the pickers.
void SelectFilesStep::open(ManifestInfo point, FileTreeNode root, const std::vector<ManifestInfo>& listed) {
  clear();
  point_ = std::make_unique<ManifestInfo>(std::move(point));
  root_ = std::make_unique<FileTreeNode>(std::move(root));
  listed_.clear();
  for (const ManifestInfo& p : listed) {
    // Only points of the same source are kept, so the pickers cannot switch to another one. The
    // time picker stores positions in this vector, so it must not change without a syncPickers()
    // afterwards.
    if (sameSource(p, *point_)) listed_.push_back(p);
  }
  treeModel_->setTree(root_.get(), sourceName(point_.get()),
                      destinationIconName(destinationFromId(point_->destinationId)));
  const QModelIndex top = treeModel_->indexOf(root_.get());
  tree_->expand(top);
  // With the root expanded above, this opens its direct children too: two levels of folders are
  // unfolded at the start and deeper ones stay closed.
  for (int row = 0; row < treeModel_->rowCount(top); ++row) tree_->expand(treeModel_->index(row, 0, top));
  current_ = nullptr;
  setCurrentFolder(root_.get());
  summary_->setText(formatManifestDate(*point_));
  // A point of a backup that failed, or dated ahead: said before any file
  // of it is chosen.
  showRestorePointNote(pointNote_, restorePointNote(*point_, std::chrono::system_clock::now()));
  syncPickers();
  syncMarks();
}

// Refills both pickers from listed_ and selects the day and time of the open point.
void SelectFilesStep::syncPickers() {
  // Clearing, adding items and setting the index all change the current item; the blockers keep
  // the resulting signals from getting out until this method returns.
  QSignalBlocker dayBlock(day_);
  QSignalBlocker timeBlock(time_);
  day_->clear();
  time_->clear();
  if (!point_) return;
  // The day comes from the same conversion as the clock texts below, so a point near midnight is
  // listed under the day its time belongs to.
  const QDate selectedDay = restoreLocalTime(point_->completedAt).date();
  const std::vector<QDate> days = availableDates(listed_, *point_);
  for (const QDate& day : days) {
    day_->addItem(formatDate(day), day);
    if (day == selectedDay) day_->setCurrentIndex(day_->count() - 1);
  }
  const std::vector<std::size_t> times = manifestsForDay(listed_, *point_, selectedDay);
  // Taken once, so that the tags of all entries are judged against the same moment.
  const SystemTime now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < times.size(); ++i) {
    const ManifestInfo& p = listed_[times[i]];
    const QString clock = formatTime(restoreLocalTime(p.completedAt));
    // The first entry is labelled "Latest", which relies on manifestsForDay() putting the newest
    // point first. The item data is the position in listed_, not the row: if times is {4, 2}, row
    // 1 carries 2.
    time_->addItem(withRestorePointTags(i == 0 ? QStringLiteral("Latest (%1)").arg(clock) : clock, p, now),
                   static_cast<qulonglong>(times[i]));
    if (p.key == point_->key) time_->setCurrentIndex(time_->count() - 1);
  }
  // This method runs on every open(). Without the disconnect each run would add another pair of
  // handlers, and after three openings one pick would emit pointChosen three times.
  disconnect(day_, nullptr, this, nullptr);
  disconnect(time_, nullptr, this, nullptr);
  // activated() reports only choices made by the user, so the preselection above does not count as
  // one. A new day leads to the first point of that day, the one the time picker labels "Latest".
  connect(day_, &QComboBox::activated, this, [this](int item) {
    const QDate day = day_->itemData(item).toDate();
    const std::vector<std::size_t> points = manifestsForDay(listed_, *point_, day);
    if (!points.empty()) emit pointChosen(listed_[points.front()]);
  });
  connect(time_, &QComboBox::activated, this, [this](int item) {
    const auto index = static_cast<std::size_t>(time_->itemData(item).toULongLong());
    if (index < listed_.size()) emit pointChosen(listed_[index]);
  });
}

// Has to run after every change to marks_, or the count goes stale and Continue may be enabled
// with nothing marked.
void SelectFilesStep::syncMarks() {
  count_->setText(countText(marks_.markedFiles(), "file", "files") + QStringLiteral(" selected"));
  continue_->setEnabled(!marks_.empty());
}

// The root is shown under its source name, other folders by their path below it. The accessible
// name gets the full text as well, because the label may shorten what it displays.
void SelectFilesStep::syncPlace() {
  const QString place = !current_ || current_ == root_.get() ? sourceName(point_.get())
                                                             : QString::fromStdString(current_->relativePath);
  place_->setText(place);
  place_->setAccessibleName(place);
}

// Handles marks set in either pane. The flag tells the click handler that this click has already
// been dealt with: without it, a click on a file's mark in the list would toggle the file here and
// again in onListClicked(), ending up unmarked.
void SelectFilesStep::markToggled(const FileTreeNode* node) {
  // The view's clicked() follows within this same mouse release; a toggle
  // by the keyboard has none, so the flag also ends with this turn.
  markClicked_ = true;
  QMetaObject::invokeMethod(this, [this] { markClicked_ = false; }, Qt::QueuedConnection);
  toggle(node);
}

// The order matters: marks, models and current_ give up their nodes before root_ is freed.
void SelectFilesStep::clear() {
  marks_.clear();
  treeModel_->setTree(nullptr, {});
  listModel_->setFolder(nullptr);
  current_ = nullptr;
  root_.reset();
  point_.reset();
  listed_.clear();
  showRestorePointNote(pointNote_, {});
  syncMarks();
}

// marks_ changes first, since the models and the count are refreshed from it. Both models are told
// because a mark set in one pane can alter what the other displays, for instance when a folder is
// marked whose contents are listed.
void SelectFilesStep::toggle(const FileTreeNode* node) {
  if (!node) return;
  marks_.toggle(node);
  treeModel_->marksChanged();
  listModel_->marksChanged();
  syncMarks();
}

// Ignores null, files and the folder already shown. Because of that last check, current_ must be
// reset when the tree is replaced, as open() does, or the new root might not be displayed.
void SelectFilesStep::setCurrentFolder(const FileTreeNode* folder) {
  if (!folder || !folder->isDirectory || folder == current_) return;
  current_ = folder;
  treeModel_->setCurrent(folder);
  listModel_->setFolder(folder);
  // The cast gives both branches a common type, as QLabel and QTableView pointers do not convert
  // to each other.
  listStack_->setCurrentWidget(folder->children.empty() ? static_cast<QWidget*>(emptyFolder_) : list_);
  fitColumns();
  syncPlace();
}

void SelectFilesStep::onTreeClicked(const QModelIndex& index) {
  // Reads and clears the flag in one step, so it suppresses a single click and the next one opens
  // a folder again.
  const bool mark = std::exchange(markClicked_, false);
  if (mark) return;
  if (const FileTreeNode* node = treeModel_->nodeAt(index)) setCurrentFolder(node);
}

// A click anywhere in a row acts on it: a folder is opened, a file has its mark toggled. Clicks on
// the mark itself were handled in markToggled() and stop at the flag.
void SelectFilesStep::onListClicked(const QModelIndex& index) {
  const bool mark = std::exchange(markClicked_, false);
  if (mark) return;
  const FileTreeNode* node = listModel_->nodeAt(index.row());
  if (!node) return;
  if (node->isDirectory) {
    setCurrentFolder(node);
  } else {
    toggle(node);
  }
}

// Walks down from the root one name at a time, matching case exactly. "Docs/a.txt" looks for
// "Docs" under the root, then "a.txt" inside it; a missing part gives null. Empty parts are
// skipped, so "/Docs//a.txt" finds the same node and an empty path returns the root. The pointer
// is valid only until the tree is replaced or cleared.
const FileTreeNode* SelectFilesStep::nodeByPath(const QString& path) const {
  const FileTreeNode* node = root_.get();
  if (!node) return nullptr;
  for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    const FileTreeNode* next = nullptr;
    for (const FileTreeNode& child : node->children) {
      if (QString::fromStdString(child.name) == part) {
        next = &child;
        break;
      }
    }
    if (!next) return nullptr;
    node = next;
  }
  return node;
}

// Requires an open point, since point_ is dereferenced unchecked: call it only between open() and
// clear().
FileRestoreRequest SelectFilesStep::request() const {
  return FileRestoreRequest{*point_, marks_.filesInOrder()};
}

// Only observes the resize; passing the event on to the base class lets the viewport still process
// it.
bool SelectFilesStep::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_->viewport() && event->type() == QEvent::Resize) fitColumns();
  return QFrame::eventFilter(watched, event);
}

// A viewport narrower than the two fixed columns leaves a rest of 0 rather than a negative width.
void SelectFilesStep::fitColumns() {
  // Two narrow columns (mark, icon), then Name, Size and Date modified 5 : 2 : 3.
  const int rest = std::max(0, list_->viewport()->width() - 2 * kMarkColumnWidth);
  list_->setColumnWidth(FolderListModel::markColumn, kMarkColumnWidth);
  list_->setColumnWidth(FolderListModel::iconColumn, kMarkColumnWidth);
  list_->setColumnWidth(FolderListModel::nameColumn, rest * 5 / 10);
  list_->setColumnWidth(FolderListModel::sizeColumn, rest * 2 / 10);
  // The last column takes what integer division leaves over, so the columns fill the width
  // exactly. For a viewport of 665 the rest is 601: Name gets 300, Size 120 and Date modified 181.
  list_->setColumnWidth(FolderListModel::modifiedColumn, rest - rest * 5 / 10 - rest * 2 / 10);
}

}  // namespace corvane::ui
