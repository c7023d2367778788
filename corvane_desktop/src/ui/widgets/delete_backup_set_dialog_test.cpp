// The delete dialog of a backup set, driven through its widgets by object
// name as a user would: its answers, row 1 with its warning and name gate,
// a set of another device, and every way of answering nothing.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "ui/testkit/journaling_presenter.h"
#include "ui/testkit/screenshot.h"
#include "ui/widgets/delete_backup_set_dialog.h"
#include "ui/widgets/tinted_box.h"

namespace corvane::ui {
namespace {

// The mirror flag and the owning device id switch together, so a mirrored set is always owned by
// "other-device" and a local one by "this-device".
BackupSet setNamed(const std::string& name, bool mirror = false) {
  BackupSetFields f;
  f.id = "1700000000000";
  f.name = name;
  f.isRemoteMirror = mirror;
  f.owningDeviceId = mirror ? "other-device" : "this-device";
  f.destinations = {DestinationConfig(BackupDestination::localPc, "/tmp/dest")};
  return BackupSet(f);
}

// Each test gets its own window, presenter and answer. open() brings the dialog up, and the
// callback it passes later fills answered_ and answer_. Both are needed because an empty optional
// is itself an answer: answered_ tells "closed with no choice" from "the callback has not run".
class DeleteDialogTest : public ::testing::Test {
 public:
  void SetUp() override {
    window_.setProperty("page", true);
    window_.setAttribute(Qt::WA_StyledBackground);
    window_.resize(900, 700);
    // Showing the window creates its native window. The click outside the dialog goes to
    // windowHandle(), which is null before that.
    window_.show();
    presenter_.setWindow(&window_);
  }

  void open(const BackupSet& set) {
    showDeleteBackupSetDialog(presenter_, set, [this](std::optional<DeleteBackupSetChoice> c) {
      answered_ = true;
      answer_ = c;
    });
    // Delivers the events queued by opening the dialog before the test looks at it.
    QCoreApplication::processEvents();
    dialog_ = qobject_cast<DeleteBackupSetDialog*>(presenter_.current());
    // The ASSERT macros need a function that returns void, so open() hands the dialog over through
    // dialog_ and not as a result.
    ASSERT_NE(dialog_, nullptr);
  }
  // Looks the widget up by type and object name. It returns a value, so it can only use EXPECT: a
  // missing name is reported with that name, and null goes back to the caller.
  template <class W>
  W* child(const char* name) {
    auto* w = dialog_->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QPushButton* confirm() { return child<QPushButton>("deleteSet.delete"); }
  // isHidden() reads the box's own state. isVisible() would also be false whenever one of the
  // box's ancestors is not shown.
  bool warningShown() { return !child<TintedBox>("deleteSet.warning")->isHidden(); }
  void shot(const char* name) { testing::shoot(dialog_, QString::fromLatin1(name)); }

  QWidget window_;
  testing::JournalingPresenter presenter_;
  // Turns null by itself when the dialog is destroyed, so it does not dangle after an answer has
  // closed the dialog.
  QPointer<DeleteBackupSetDialog> dialog_;
  bool answered_ = false;
  std::optional<DeleteBackupSetChoice> answer_;
};

TEST_F(DeleteDialogTest, DeleteAtOnceKeepsDataAndReportsAndDropsTheLogs) {
  open(setNamed("Documents"));
  EXPECT_EQ(dialog_->windowTitle(), QStringLiteral("Delete \"Documents\"?"));
  EXPECT_FALSE(child<QCheckBox>("deleteSet.wipe")->isChecked());
  EXPECT_TRUE(child<QCheckBox>("deleteSet.logs")->isChecked());
  EXPECT_FALSE(child<QCheckBox>("deleteSet.reports")->isChecked());
  EXPECT_FALSE(warningShown());
  EXPECT_EQ(confirm()->text(), QStringLiteral("Delete"));
  EXPECT_LE(child<QWidget>("deleteSet.title")->width(), 480) << "the content is at most 480 px wide";
  shot("delete_dialog/plain");
  ASSERT_TRUE(presenter_.press(QStringLiteral("Delete")));
  ASSERT_TRUE(answered_);
  ASSERT_TRUE(answer_.has_value());
  // Compares the whole choice at once. The extra parentheses keep the commas inside the braces
  // from splitting the macro's arguments.
  EXPECT_EQ(*answer_, (DeleteBackupSetChoice{.wipeBackupData = false, .deleteRunLogs = true,
                                             .deleteReportHistory = false}));
}

TEST_F(DeleteDialogTest, RowOneBringsTheWarningAndTheNameGate) {
  open(setNamed("Documents"));
  auto* wipe = child<QCheckBox>("deleteSet.wipe");
  auto* name = child<QLineEdit>("deleteSet.confirmName");
  // Without a point the click would land in the widget's centre, which on a wide check box can lie
  // beyond the indicator and its label, where a press does not toggle it.
  QTest::mouseClick(wipe, Qt::LeftButton, {}, QPoint(8, wipe->height() / 2));
  EXPECT_TRUE(wipe->isChecked());
  EXPECT_TRUE(warningShown());
  EXPECT_EQ(confirm()->text(), QStringLiteral("Delete + wipe data"));
  EXPECT_FALSE(confirm()->isEnabled()) << "one tick never wipes";
  shot("delete_dialog/wipe_name_empty");

  // One near miss for each rule of an exact match: other case, a trailing space, and only the
  // start of the name.
  for (const char* wrong : {"documents", "Documents ", "Doc"}) {
    // keyClicks() types into what the field already holds, so without clearing, each attempt would
    // be appended to the last.
    name->clear();
    QTest::keyClicks(name, QString::fromLatin1(wrong));
    EXPECT_FALSE(confirm()->isEnabled()) << wrong;
  }
  name->clear();
  QTest::keyClicks(name, QStringLiteral("Documents"));
  EXPECT_TRUE(confirm()->isEnabled());
  shot("delete_dialog/wipe_name_typed");

  wipe->click();  // clearing row 1 clears the field and restores "Delete"
  EXPECT_FALSE(warningShown());
  EXPECT_EQ(confirm()->text(), QStringLiteral("Delete"));
  EXPECT_TRUE(confirm()->isEnabled());
  EXPECT_TRUE(name->text().isEmpty());
  wipe->click();
  EXPECT_FALSE(confirm()->isEnabled()) << "the name must be typed again";

  QTest::keyClicks(name, QStringLiteral("Documents"));
  // Together with the ticked row 1, these clicks leave all three boxes opposite to how they start,
  // so an option that kept its starting value would fail the comparison below.
  child<QCheckBox>("deleteSet.reports")->click();
  child<QCheckBox>("deleteSet.logs")->click();
  ASSERT_TRUE(presenter_.press(QStringLiteral("Delete + wipe data")));
  ASSERT_TRUE(answer_.has_value());
  EXPECT_EQ(*answer_, (DeleteBackupSetChoice{.wipeBackupData = true, .deleteRunLogs = false,
                                             .deleteReportHistory = true}));
}

TEST_F(DeleteDialogTest, AnotherDevicesSetCannotWipeOrDropReports) {
  open(setNamed("Laptop: Photos", true));
  for (const char* name : {"deleteSet.wipe", "deleteSet.reports"}) {
    auto* box = child<QCheckBox>(name);
    EXPECT_FALSE(box->isEnabled()) << name;
    EXPECT_EQ(box->toolTip(), DeleteBackupSetDialog::mirrorTooltip()) << name;
  }
  EXPECT_TRUE(child<QCheckBox>("deleteSet.logs")->isEnabled());
  shot("delete_dialog/mirror");
  // The button still reads "Delete" and needs no typed name, because row 1 cannot be ticked here.
  ASSERT_TRUE(presenter_.press(QStringLiteral("Delete")));
  ASSERT_TRUE(answer_.has_value());
  EXPECT_FALSE(answer_->wipeBackupData);
  EXPECT_FALSE(answer_->deleteReportHistory);
}

TEST_F(DeleteDialogTest, CancelEscapeAndAClickOutsideAnswerNothing) {
  struct Way {
    const char* name;
    // Takes the fixture as an argument, so the lambdas need no capture. They reach its members
    // through a base class reference, which works because the members are public; protected ones
    // would be refused.
    std::function<void(DeleteDialogTest&)> act;
  };
  const std::vector<Way> ways = {
      {"Cancel", [](DeleteDialogTest& t) { ASSERT_TRUE(t.presenter_.press(QStringLiteral("Cancel"))); }},
      {"Escape", [](DeleteDialogTest& t) { ASSERT_TRUE(t.presenter_.pressEscape()); }},
      {"click outside",
       // Through the window system, as a real press arrives (the widget form
       // of QTest hands the event to the widget directly).
       [](DeleteDialogTest& t) { QTest::mouseClick(t.window_.windowHandle(), Qt::LeftButton, {}, QPoint(12, 12)); }},
  };
  for (const Way& way : ways) {
    // Both start at the opposite of the expected result. The choice put into answer_ must be
    // replaced by an empty one, so neither the previous round nor a callback that never ran can
    // pass.
    answered_ = false;
    answer_ = DeleteBackupSetChoice{};
    open(setNamed("Documents"));
    // Changes a box first, to show that closing this way drops a choice already made.
    child<QCheckBox>("deleteSet.reports")->click();
    way.act(*this);
    QCoreApplication::processEvents();
    EXPECT_TRUE(answered_) << way.name;
    EXPECT_FALSE(answer_.has_value()) << way.name;
    // Also the starting point of the next round, whose open() takes the current dialog as its own.
    EXPECT_EQ(presenter_.current(), nullptr) << way.name;
  }
}

TEST_F(DeleteDialogTest, KeyboardReachesEveryControlInOrder) {
  open(setNamed("Documents"));
  // The name field belongs to the ticked state of row 1, so row 1 is ticked before the walk.
  child<QCheckBox>("deleteSet.wipe")->click();
  std::vector<QWidget*> order;
  QWidget* w = child<QCheckBox>("deleteSet.wipe");
  // Six steps, one for each name in the expected list.
  for (int i = 0; i < 6; ++i) {
    order.push_back(w);
    // The focus chain also holds widgets that Tab passes over, such as labels, so the walk goes on
    // to the next one that accepts Tab focus. It looks at the focus policy alone, not at whether a
    // widget is shown or enabled.
    w = w->nextInFocusChain();
    while (w && !(w->focusPolicy() & Qt::TabFocus)) w = w->nextInFocusChain();
  }
  const QStringList expected = {"deleteSet.wipe", "deleteSet.logs", "deleteSet.reports",
                                "deleteSet.confirmName", "deleteSet.cancel", "deleteSet.delete"};
  QStringList names;
  // Names are compared instead of pointers so that a failure prints two readable lists.
  for (QWidget* x : order) names << x->objectName();
  EXPECT_EQ(names, expected);
  for (QWidget* x : order) EXPECT_FALSE(x->accessibleName().isEmpty()) << x->objectName().toStdString();
}

}  // namespace
}  // namespace corvane::ui
