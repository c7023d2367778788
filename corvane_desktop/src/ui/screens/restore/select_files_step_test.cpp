// The Select Files step over real restore points: marking (a folder's mark
// reaches everything below it and nothing above), the count and Continue,
// the day and time pickers, the tree's order and expanders, the list's
// order, and the request handed to the destination step.
#include <QtCore/QCoreApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableView>

#include "ui/screens/restore/file_tree_models.h"
#include "ui/screens/restore/restore_test_fixture.h"
#include "ui/screens/restore/step_indicator.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/elided_label.h"

namespace corvane::ui::testing {
namespace select_files_cases {

constexpr std::int64_t kDay1 = 1767225600000;  // 2026-01-01 00:00 UTC
// Times in these tests are milliseconds, built from whole minutes: (14 * 60 + 5) * kMinute is 845
// minutes or 50,700,000 ms after midnight, which the time picker shows as 14:05.
constexpr std::int64_t kMinute = 60000;

// Drives the step through the real page, by presses, clicks and model writes, and reads back what
// its widgets and models show. The helpers fetch the step, its models and its nodes again on every
// call and keep no pointer, because opening another restore point brings a tree of its own.
class SelectFilesTest : public RestorePageTest {
 public:
  // Opens the card of set "1" on destination 0 and waits for Select Files.
  SelectFilesStep* openSet() {
    openPage();
    RestorePointCard* c = card("1", 0);
    // ASSERT macros need a void function, so a missing card is reported with EXPECT and the null
    // return ends the helper before the press.
    EXPECT_NE(c, nullptr);
    if (!c) return nullptr;
    press(c->action());
    waitOpened();
    EXPECT_EQ(page_->step(), 1);
    return page_->selectStep();
  }
  SelectFilesStep* step() const { return page_->selectStep(); }
  const FileTreeNode* node(const char* path) const { return step()->nodeByPath(QString::fromUtf8(path)); }
  // Ticks a mark the way the view's check box does.
  void tickInTree(const char* path) {
    // The value written is Qt::Checked every time, yet a second tick on the same node unmarks it:
    // the tests below count on the model toggling on this write, not storing the value. A refused
    // write ends this helper but not the test that called it.
    auto* model = step()->treeModel();
    ASSERT_TRUE(model->setData(model->indexOf(node(path)), Qt::Checked, Qt::CheckStateRole));
    pump();
  }
  // Clicks a row of the folder list on its name.
  void clickRow(const QString& name) {
    QTableView* list = step()->listView();
    auto* model = step()->listModel();
    // Rows are found by name, since their position depends on the sort order. What the click does
    // depends on the row: a folder becomes the current folder and the list changes to its content,
    // a file has its mark toggled.
    for (int row = 0; row < model->rowCount(); ++row) {
      if (model->data(model->index(row, FolderListModel::nameColumn), Qt::DisplayRole).toString() == name) {
        // visualRect() answers in viewport coordinates, so the click goes to the viewport and not
        // to the table around it.
        const QRect r = list->visualRect(model->index(row, FolderListModel::nameColumn));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
        pump();
        return;
      }
    }
    // Not fatal: the test goes on without the click, so later expectations may fail as well.
    ADD_FAILURE() << "no row " << name.toStdString();
  }
  QStringList listRows() const {
    QStringList out;
    auto* model = step()->listModel();
    for (int row = 0; row < model->rowCount(); ++row) {
      out << model->data(model->index(row, FolderListModel::nameColumn), Qt::DisplayRole).toString();
    }
    return out;
  }
  // Reads the mark from the list's own mark column, apart from marks(), so a test can check the
  // two against each other. A name without a row gives false too.
  bool markedInList(const QString& name) const {
    auto* model = step()->listModel();
    for (int row = 0; row < model->rowCount(); ++row) {
      if (model->data(model->index(row, FolderListModel::nameColumn), Qt::DisplayRole).toString() == name) {
        return model->data(model->index(row, FolderListModel::markColumn), Qt::CheckStateRole).toInt() == Qt::Checked;
      }
    }
    return false;
  }
  QStringList items(const char* name) const {
    QStringList out;
    auto* box = inPage<QComboBox>(QString::fromLatin1(name));
    for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
    return out;
  }
  // Picks by position from 0 in the order shown, so item 2 of the times is the third newest of
  // that day.
  void choose(const char* name, int item) {
    auto* box = inPage<QComboBox>(QString::fromLatin1(name));
    box->setCurrentIndex(item);
    // Qt emits activated() for a user's choice and not for setCurrentIndex(), so the helper emits
    // it itself before waiting for the point to open.
    emit box->activated(item);
    waitOpened();
  }
  QString place() const { return inPage<ElidedLabel>("restore.select.place")->text(); }
  QString count() const { return labelText("restore.select.count"); }
  bool continueEnabled() const { return inPage<QPushButton>("restore.select.continue")->isEnabled(); }
};

TEST_F(SelectFilesTest, AFolderMarkReachesEverythingBelowAndUnmarkingOneFileLeavesTheFolderMarked) {
  const BackupSet set = storeSet("1", "Docs", {local("d1")});
  putManifest(folder("d1"), set, kDay1,
              filesBody({{"Docs/a.txt", 1}, {"Docs/b.txt", 2}, {"Docs/Sub/c.txt", 3}, {"Other/d.txt", 4}}));
  openSet();
  tickInTree("Docs");
  // The mark on Docs covers a.txt, b.txt and Sub/c.txt. Sub is marked as well but is a folder, so
  // the count is 3 and not 4.
  EXPECT_EQ(count(), QStringLiteral("3 files selected"));
  EXPECT_TRUE(step()->marks().isMarked(node("Docs/Sub")));
  EXPECT_FALSE(step()->marks().isMarked(node("Other/d.txt")));
  EXPECT_FALSE(step()->marks().isMarked(step()->root()));
  // Into Docs by its row, then a click on b.txt unmarks it.
  clickRow(QStringLiteral("Docs"));
  EXPECT_EQ(step()->currentFolder(), node("Docs"));
  EXPECT_EQ(place(), QStringLiteral("Docs"));
  // The list now shows Docs, so this click lands on a file and takes its mark away: 3 files become
  // 2.
  clickRow(QStringLiteral("b.txt"));
  EXPECT_FALSE(markedInList(QStringLiteral("b.txt")));
  // A folder's mark is kept when a file below it loses its own, so a marked folder does not mean
  // that everything in it is marked. Ask the files, as the count and request() do.
  EXPECT_TRUE(step()->marks().isMarked(node("Docs")));
  EXPECT_EQ(count(), QStringLiteral("2 files selected"));
  EXPECT_TRUE(continueEnabled());
  // Marking b.txt again puts it after the others; marking every file one by
  // one never marks the folder above.
  clickRow(QStringLiteral("b.txt"));
  // Unmarking b.txt left a.txt and Sub/c.txt in their order, and marking it again appended it. The
  // request follows that marking order, neither the list's order nor the alphabet.
  const FileRestoreRequest request = step()->request();
  ASSERT_EQ(request.files.size(), 3u);
  EXPECT_EQ(request.files[0].relativePath, "Docs/a.txt");
  EXPECT_EQ(request.files[1].relativePath, "Docs/Sub/c.txt");
  EXPECT_EQ(request.files[2].relativePath, "Docs/b.txt");
  // Two ticks on Other and two clicks on a.txt cancel out, so three files are marked again, though
  // a.txt now stands last in the marking order.
  tickInTree("Other");
  tickInTree("Other");
  clickRow(QStringLiteral("a.txt"));
  clickRow(QStringLiteral("a.txt"));
  EXPECT_FALSE(step()->marks().isMarked(node("Other")));
  shot(QStringLiteral("select_marks"), QSize(1120, 900));
  // Unmarking the folder takes everything below with it.
  tickInTree("Docs");
  EXPECT_EQ(count(), QStringLiteral("0 files selected"));
  EXPECT_FALSE(continueEnabled());
}

TEST_F(SelectFilesTest, AnEmptyRestorePointShowsOnlyTheRootAndItsMarkCountsNoFile) {
  const BackupSet set = storeSet("1", "Docs", {local("d1")});
  putManifest(folder("d1"), set, kDay1);
  openSet();
  auto* model = step()->treeModel();
  // The root is itself a row, the single one at the top level; its children are counted under its
  // own index.
  EXPECT_EQ(model->rowCount(), 1);
  EXPECT_EQ(model->rowCount(model->indexOf(step()->root())), 0);
  EXPECT_TRUE(shown("restore.select.emptyFolder"));
  EXPECT_EQ(labelText("restore.select.emptyFolder"), QStringLiteral("This folder is empty"));
  EXPECT_FALSE(continueEnabled());
  tickInTree("");
  // The tick leaves a mark but adds no file, so the label stays at 0 while Continue turns on: the
  // button follows the marks, the label and request() follow the files.
  EXPECT_EQ(count(), QStringLiteral("0 files selected"));
  EXPECT_TRUE(continueEnabled());
  EXPECT_TRUE(step()->request().files.empty());
}

// The tree's top names the destination and shows its kind: a local folder
// is a computer, not a cloud.
TEST_F(SelectFilesTest, TheTreesTopShowsTheIconOfItsDestinationKind) {
  const BackupSet set = storeSet("1", "Docs", {local("d1")});
  putManifest(folder("d1"), set, kDay1);
  openSet();
  auto* model = step()->treeModel();
  const QModelIndex top = model->indexOf(step()->root());
  EXPECT_EQ(model->data(top, Qt::DisplayRole).toString(), QStringLiteral("Local PC"));
  // QIcon has no comparison, so both sides are rendered to 18 pixel images by the same route,
  // which keeps scaling from making a difference.
  const QImage shown = qvariant_cast<QIcon>(model->data(top, Qt::DecorationRole)).pixmap(18, 18).toImage();
  const QImage computer = QIcon(iconPixmap(QStringLiteral("computer"), 18, AppTheme::brand())).pixmap(18, 18).toImage();
  const QImage cloud = QIcon(iconPixmap(QStringLiteral("cloud"), 18, AppTheme::brand())).pixmap(18, 18).toImage();
  EXPECT_EQ(shown, computer);
  // Two icons that failed to load would also compare equal. Being unlike the cloud proves that the
  // match with the computer is one of real pictures.
  EXPECT_NE(shown, cloud);
}

TEST_F(SelectFilesTest, FoldersListFirstAndNamesSortWithoutCaseAndOnlyFoldersWithSubfoldersExpand) {
  const BackupSet set = storeSet("1", "Docs", {local("d1")});
  putManifest(folder("d1"), set, kDay1,
              filesBody({{"b.txt", 1}, {"A.txt", 2}, {"c/x.txt", 3}, {"Z/y/q.txt", 4}, {"a/r.txt", 5}}));
  openSet();
  // Plain character order would put Z before a, as capitals come first there. Without the rule
  // that folders lead, A.txt would stand between a and c.
  EXPECT_EQ(listRows(), (QStringList{"a", "c", "Z", "A.txt", "b.txt"}));
  auto* model = step()->treeModel();
  const QModelIndex root = model->indexOf(step()->root());
  QStringList tree;
  for (int row = 0; row < model->rowCount(root); ++row) tree << model->index(row, 0, root).data().toString();
  EXPECT_EQ(tree, (QStringList{"a", "c", "Z"}));
  // c holds just x.txt, and files are not rows of the tree, so it gets no expander. Z holds the
  // folder y and does.
  EXPECT_FALSE(model->hasChildren(model->indexOf(node("c"))));
  EXPECT_TRUE(model->hasChildren(model->indexOf(node("Z"))));
  EXPECT_EQ(model->data(root, Qt::DisplayRole).toString(), QStringLiteral("Local PC"));
  EXPECT_EQ(place(), QStringLiteral("Local PC"));
}

TEST_F(SelectFilesTest, TheSmallCaseOfThePartSortsCThenATxtThenBTxt) {
  const BackupSet set = storeSet("1", "Docs", {local("d1")});
  putManifest(folder("d1"), set, kDay1, filesBody({{"b.txt", 1}, {"A.txt", 2}, {"c/x.txt", 3}}));
  openSet();
  // By name alone c would come last; being a folder moves it to the front.
  EXPECT_EQ(listRows(), (QStringList{"c", "A.txt", "b.txt"}));
}

TEST_F(SelectFilesTest, TimesOfADayListNewestFirstAndTheDayPickerOpensThatDaysNewest) {
  const BackupSet set = storeSet("1", "Docs", {local("d1"), local("d2")});
  const std::int64_t day2 = kDay1 + 24 * 60 * kMinute;
  // Stored as 02:00, 14:05, 09:30, so the order expected below has to come from sorting and not
  // from the order of storage.
  putManifest(folder("d1"), set, day2 + 2 * 60 * kMinute, filesBody({{"early.txt", 1}}));
  putManifest(folder("d1"), set, day2 + (14 * 60 + 5) * kMinute, filesBody({{"late.txt", 1}}));
  putManifest(folder("d1"), set, day2 + (9 * 60 + 30) * kMinute, filesBody({{"mid.txt", 1}}));
  putManifest(folder("d1"), set, kDay1 + 8 * 60 * kMinute, filesBody({{"old.txt", 1}}));
  putManifest(folder("d1"), set, kDay1 + 7 * 60 * kMinute, filesBody({{"older.txt", 1}}));
  // The same set's other destination: not in these pickers.
  putManifest(folder("d2"), set, day2 + 23 * 60 * kMinute, filesBody({{"elsewhere.txt", 1}}));
  openSet();
  EXPECT_EQ(items("restore.select.day"), (QStringList{"02/01/2026", "01/01/2026"}));
  // The times belong to the day of the open point; the two of 01/01/2026 show up once that day is
  // chosen.
  EXPECT_EQ(items("restore.select.time"), (QStringList{"Latest (14:05)", "09:30", "02:00"}));
  EXPECT_EQ(listRows(), (QStringList{"late.txt"}));
  EXPECT_EQ(labelText("restore.select.summary"), QStringLiteral("2026-01-02  14:05  ·  1 file · 1 B"));
  clickRow(QStringLiteral("late.txt"));
  EXPECT_EQ(count(), QStringLiteral("1 file selected"));
  // Ticked before the other points are opened, so the check at the end tells whether the box
  // survives two of them.
  inPage<QAbstractButton>("restore.select.outsideRetention")->click();
  choose("restore.select.time", 2);
  EXPECT_EQ(listRows(), (QStringList{"early.txt"}));
  // The mark on late.txt belonged to the point just left and is not carried over.
  EXPECT_EQ(count(), QStringLiteral("0 files selected"));
  choose("restore.select.day", 1);
  EXPECT_EQ(page_->step(), 1);
  // The day has points at 08:00 and 07:00, and choosing the day opens the newer one.
  EXPECT_EQ(listRows(), (QStringList{"old.txt"}));
  EXPECT_EQ(items("restore.select.time"), (QStringList{"Latest (08:00)", "07:00"}));
  EXPECT_TRUE(step()->marks().empty());
  // The outside-retention box keeps its state across restore points.
  EXPECT_TRUE(step()->showOutsideRetention());
  EXPECT_EQ(inPage<QWidget>("restore.select.outsideRetention")->toolTip(), QStringLiteral("Has no effect yet"));
}

// The pickers tag a point of a backup that failed and one dated ahead of
// this machine's clock, as restore list marks them, and the point opened
// says what that means above its files; a point with nothing to say shows
// no notice.
TEST_F(SelectFilesTest, APointOfAFailedBackupOrDatedAheadIsTaggedInThePickersAndSaidAboveItsFiles) {
  const BackupSet set = storeSet("1", "Docs", {local("d1")});
  constexpr std::int64_t kFuture = 4102444800000;  // 2100-01-01 00:00
  putManifest(folder("d1"), set, kDay1 + 8 * 60 * kMinute, filesBody({{"a.txt", 1}}));
  Json failed = filesBody({{"a.txt", 1}});
  // Merges the failure's fields into the file list's body, so the point has files to show and a
  // failure to report.
  failed.update(failedRunBody({"src/readme.txt", "src/b.txt"}, 12));
  putManifest(folder("d1"), set, kDay1 + (9 * 60 + 30) * kMinute, failed);
  putManifest(folder("d1"), set, kFuture, filesBody({{"fast.txt", 1}}));
  openSet();
  // The card opened the 09:30 point of 2026, although 2100 heads the day picker: a point dated
  // ahead is listed but not taken as the one to open.
  EXPECT_EQ(items("restore.select.day"), (QStringList{"01/01/2100", "01/01/2026"}));
  EXPECT_EQ(items("restore.select.time"), (QStringList{"Latest (09:30)  ·  Backup failed", "08:00"}));
  ASSERT_TRUE(shown("restore.select.pointNote"));
  // The failure names 2 items out of a total of 12, which leaves 12 - 2 = 10 for "and 10 more".
  EXPECT_EQ(labelText("restore.select.pointNote.text"),
            QStringLiteral("This restore point lacks 12 items its backup could not store: src/readme.txt, src/b.txt "
                           "and 10 more."));
  shot(QStringLiteral("select_failed_point"));
  // Item 1 is the 08:00 point, which has nothing to tell, so the notice of the failed one must go
  // away.
  choose("restore.select.time", 1);
  EXPECT_EQ(listRows(), (QStringList{"a.txt"}));
  EXPECT_FALSE(shown("restore.select.pointNote"));
  choose("restore.select.day", 0);
  EXPECT_EQ(listRows(), (QStringList{"fast.txt"}));
  EXPECT_EQ(items("restore.select.time"), (QStringList{"Latest (00:00)  ·  Dated ahead"}));
  ASSERT_TRUE(shown("restore.select.pointNote"));
  EXPECT_TRUE(labelText("restore.select.pointNote.text").startsWith(QStringLiteral("This restore point is dated in the future")));
}

TEST_F(SelectFilesTest, ContinueHandsTheMarkedFilesToTheDestinationStepAndBackKeepsThem) {
  const BackupSet set = storeSet("1", "Docs", {local("d1")});
  putManifest(folder("d1"), set, kDay1, filesBody({{"Docs/a.txt", 1}, {"Docs/b.txt", 2}}));
  openSet();
  clickRow(QStringLiteral("Docs"));
  clickRow(QStringLiteral("b.txt"));
  press(inPage<QPushButton>("restore.select.continue"));
  EXPECT_EQ(page_->step(), 2);
  ASSERT_NE(page_->destinationPanel(), nullptr);
  EXPECT_FALSE(shown("restore.select"));
  // Circles count from 0 like step(), so circle 1 is Select Files, ticked once step 2 shows.
  EXPECT_EQ(page_->stepIndicator()->circleText(1), QStringLiteral("✓"));
  EXPECT_FALSE(shown("restore.setName"));
  // The destination step's Back, by its signal (the step's own buttons are its tests').
  ASSERT_TRUE(QMetaObject::invokeMethod(page_->destinationPanel(), "backRequested"));
  pump();
  // Deferred deletes wait for control to return to the event loop, so they are sent by hand. The
  // checks below then run with whatever deleteLater() was asked to remove gone.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(page_->step(), 1);
  EXPECT_EQ(count(), QStringLiteral("1 file selected"));
}

}  // namespace select_files_cases
}  // namespace corvane::ui::testing
