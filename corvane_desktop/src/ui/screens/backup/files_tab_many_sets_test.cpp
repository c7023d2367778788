// The Files tab with a thousand sets: the first screenful of cards is there
// at the first paint, the scroll bar spans every set from then on, and only
// the cards near the view exist, in the list's order, wherever the view is:
// dragging the thumb to the bottom, End, Ctrl+End and Page Down reach the
// last set, Home the first; a change of the sets updates the existing card
// widgets in place (the same objects), deletes only a removed set's card,
// creates only a new set's card, and delivers a number of events that does
// not grow with the number of sets.
#include <QtCore/QPointer>
#include <QtTest/QTest>
#include <QtWidgets/QLayout>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include "ui/screens/backup/files_tab_test_fixture.h"
#include "ui/widgets/status_badge.h"

namespace corvane::ui::testing {
namespace {

constexpr int kSets = 1000;

// Counts every event the application delivers while it is installed.
struct EventCount : QObject {
  long events = 0;
  bool eventFilter(QObject*, QEvent*) override {
    ++events;
    return false;
  }
};

std::string idOf(int i) { return "17000000" + std::to_string(10000 + i); }

class ManySetsTest : public FilesTabTest {
 protected:
  // kSets own sets straight into the database, then one reload of the list.
  void storeMany() {
    if (!app_) startApp();
    for (int i = 0; i < kSets; ++i) db_.saveBackupSet(BackupSet(fields(i, "completed")));
    appState().autoResumeExpiredPauses();  // reloads the list
    pump();
  }
  BackupSetFields fields(int i, const char* status) {
    BackupSetFields f;
    f.id = idOf(i);
    f.name = "Share " + std::to_string(10000 + i);  // by name: the order of i
    f.includePaths = {"C:\\Users\\ann\\Documents", "D:\\Projects\\" + std::to_string(i)};
    f.scheduleType = "daily";
    f.scheduleTime = "02:00";
    f.lastRunStatus = status;
    f.owningDeviceId = deviceId_;
    return f;
  }
  // Stores a set's row and reloads the list, as a run's end or another
  // process's write reaches the state.
  void storeRow(const BackupSetFields& f) {
    db_.saveBackupSet(BackupSet(f));
    appState().autoResumeExpiredPauses();
  }
  // The cards in the order the list shows them (the spacers that stand for
  // the cards not built left out).
  std::vector<QWidget*> shownOrder() const {
    std::vector<QWidget*> out;
    QLayout* list = page_->findChild<QWidget*>(QStringLiteral("backup.sets"))->layout();
    for (int i = 0; i < list->count(); ++i) {
      if (auto* card = qobject_cast<BackupSetCard*>(list->itemAt(i)->widget())) out.push_back(card);
    }
    return out;
  }
  QScrollArea* area() const { return page_->findChild<QScrollArea*>(QStringLiteral("backup.scroll")); }
  QScrollBar* bar() const { return area()->verticalScrollBar(); }
  // The index of each built card's set, in the list's order.
  std::vector<int> shownIndexes() const {
    std::vector<int> out;
    for (QWidget* w : shownOrder()) {
      for (int i = 0; i <= kSets; ++i) {
        if (page_->setCard(idOf(i)) == w) {
          out.push_back(i);
          break;
        }
      }
    }
    return out;
  }
  // Whether the card of set i lies whole or in part inside the view.
  bool inView(int i) const {
    BackupSetCard* c = page_->setCard(idOf(i));
    if (!c || !c->isVisible()) return false;
    QWidget* view = area()->viewport();
    const QRect r(c->mapTo(view, QPoint(0, 0)), c->size());
    return r.intersects(view->rect());
  }
  // Pumps until the window of built cards stops moving.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      const auto before = shownIndexes();
      pump();
      if (shownIndexes() == before) return;
    }
  }
  std::map<std::string, QPointer<BackupSetCard>> everyCard() {
    std::map<std::string, QPointer<BackupSetCard>> out;
    for (const BackupSet& s : appState().backupSets()) out[s.id()] = page_->setCard(s.id());
    return out;
  }
  QString statusOf(const std::string& id) const { return inCard<StatusBadge>(id, "setCard.status")->status(); }
};

TEST_F(ManySetsTest, TheFirstScreenfulComesAtOnceAndMoreAsTheListScrolls) {
  storeMany();
  app().mainShell()->select(navIndexOf(QStringLiteral("backup")));
  page_ = qobject_cast<BackupTabsScreen*>(app().mainShell()->currentPage())->files();
  ASSERT_NE(page_, nullptr);
  // Before the loop turns: the top of the list, not the whole of it.
  EXPECT_NE(card(idOf(0)), nullptr);
  EXPECT_NE(card(idOf(3)), nullptr);
  EXPECT_EQ(card(idOf(kSets - 1)), nullptr);
  EXPECT_FALSE(page_->allSetCardsBuilt());

  // Left alone, the page builds no more than a screen beyond the view.
  pump();
  const std::size_t unscrolled = shownOrder().size();
  EXPECT_GT(unscrolled, 3u);
  EXPECT_LT(unscrolled, 50u);
  pump();
  EXPECT_EQ(shownOrder().size(), unscrolled);
  EXPECT_FALSE(page_->allSetCardsBuilt());

  // Scrolled a few screens down: other cards, each at its place by name, and
  // no more of them than at the top.
  for (int i = 0; i < 5; ++i) {
    bar()->setValue(bar()->value() + area()->viewport()->height());
    settle();
  }
  const std::vector<int> indexes = shownIndexes();
  ASSERT_FALSE(indexes.empty());
  EXPECT_GT(indexes.front(), 0);
  EXPECT_LT(indexes.size(), 50u);
  for (std::size_t i = 1; i < indexes.size(); ++i) ASSERT_EQ(indexes[i], indexes[i - 1] + 1) << "place " << i;
  EXPECT_FALSE(shown("backup.empty"));
  shot(QStringLiteral("many_sets_scrolled"));
}

// The scroll bar spans every set from the first paint; the thumb dragged to
// the bottom, End, Ctrl+End and Page Down all reach the last set, Home the
// first, and the cards that exist stay those of about three screens.
TEST_F(ManySetsTest, EverySetCanBeReachedAndOnlyTheCardsNearTheViewExist) {
  storeMany();
  openTab();
  settle();
  // One card's height times the sets, give or take: the whole list's range.
  const int perCard = card(idOf(1))->mapTo(page_, QPoint(0, 0)).y() - card(idOf(0))->mapTo(page_, QPoint(0, 0)).y();
  ASSERT_GT(perCard, 0);
  EXPECT_GT(bar()->maximum(), perCard * (kSets - 10)) << "the scroll range spans every set";
  const std::size_t atTop = shownOrder().size();

  // The thumb dragged to the bottom (a few times, as a hand does).
  for (int i = 0; i < 3; ++i) {
    bar()->setSliderPosition(bar()->maximum());
    settle();
  }
  EXPECT_EQ(bar()->value(), bar()->maximum());
  ASSERT_NE(card(idOf(kSets - 1)), nullptr);
  EXPECT_TRUE(inView(kSets - 1)) << "the last set's card is in view";
  EXPECT_EQ(card(idOf(0)), nullptr) << "the first cards are gone";
  EXPECT_LE(shownOrder().size(), atTop + 10);
  shot(QStringLiteral("many_sets_at_the_end"));

  // Home, then End with the page focused, from a card's button too.
  area()->setFocus();
  QTest::keyClick(area(), Qt::Key_Home);
  settle();
  EXPECT_EQ(bar()->value(), 0);
  EXPECT_TRUE(inView(0));
  QTest::keyClick(area(), Qt::Key_End);
  settle();
  EXPECT_TRUE(inView(kSets - 1));
  QTest::keyClick(area(), Qt::Key_Home, Qt::ControlModifier);
  settle();
  EXPECT_TRUE(inView(0));
  QWidget* button = inCard(idOf(0), "setCard.edit");
  ASSERT_NE(button, nullptr);
  button->setFocus();
  QTest::keyClick(button, Qt::Key_End, Qt::ControlModifier);
  settle();
  EXPECT_TRUE(inView(kSets - 1)) << "Ctrl+End from a card's button";

  // Page Down from the top, a screen at a time, reaches the end too.
  QTest::keyClick(area(), Qt::Key_Home);
  settle();
  // A screen at a time, the window moving every few presses as a held key
  // moves it.
  for (int i = 0; i < 2000 && bar()->value() < bar()->maximum(); ++i) {
    QTest::keyClick(area(), Qt::Key_PageDown);
    if (i % 8 == 7) pump();
  }
  settle();
  EXPECT_TRUE(inView(kSets - 1));
  EXPECT_LE(shownOrder().size(), atTop + 10);
}

TEST_F(ManySetsTest, AChangeUpdatesTheCardsInPlaceAndReplacesOnlyWhatCameOrWent) {
  storeMany();
  openTab();
  std::map<std::string, QPointer<BackupSetCard>> before;
  for (const auto& [id, card] : everyCard()) {
    if (card) before[id] = card;
  }
  ASSERT_GE(before.size(), 6u);
  const QWidget* sets = page_->findChild<QWidget*>(QStringLiteral("backup.sets"));
  const auto widgetsBefore = sets->findChildren<QWidget*>().size();

  // A run's end: one shown set's status changes, and one far down the list.
  EventCount count;
  qApp->installEventFilter(&count);
  storeRow(fields(4, "failed"));
  storeRow(fields(900, "failed"));
  pump();
  qApp->removeEventFilter(&count);
  for (const auto& [id, card] : before) ASSERT_EQ(page_->setCard(id), card.data()) << "card of " << id;
  EXPECT_EQ(statusOf(idOf(4)), "failed");
  EXPECT_EQ(statusOf(idOf(5)), "completed");
  EXPECT_EQ(page_->setCard(idOf(900)), nullptr) << "a change builds no card the view is far from";
  EXPECT_EQ(sets->findChildren<QWidget*>().size(), widgetsBefore) << "no widget made or lost";
  // A card rebuilt or relaid per set would cost thousands of events.
  EXPECT_LT(count.events, kSets / 2) << "events delivered for one change";

  // A set removed: its card goes, every other stays.
  db_.deleteBackupSet(idOf(3));
  appState().autoResumeExpiredPauses();
  pump();
  EXPECT_EQ(page_->setCard(idOf(3)), nullptr);
  EXPECT_TRUE(before.at(idOf(3)).isNull()) << "the removed set's card is deleted";
  for (const auto& [id, card] : before) {
    if (id != idOf(3)) {
      ASSERT_EQ(page_->setCard(id), card.data()) << "card of " << id;
    }
  }

  // A set added: one new card at its place by name, every other stays.
  BackupSetFields added = fields(kSets, "completed");
  added.id = "1700000099999";
  added.name = "Share 10003";
  storeRow(added);
  pump();
  ASSERT_NE(page_->setCard(added.id), nullptr);
  EXPECT_EQ(shownOrder().at(3), page_->setCard(added.id));
  EXPECT_EQ(shownOrder().at(4), page_->setCard(idOf(4)));
  for (const auto& [id, card] : before) {
    if (id != idOf(3)) {
      ASSERT_EQ(page_->setCard(id), card.data()) << "card of " << id;
    }
  }
}

}  // namespace
}  // namespace corvane::ui::testing
