// The encryption audit log page over the real audit service: the summary's
// plural rule, the empty text, 250 events with 200 exported, cards opening
// to their metadata and staying open across a reload, unknown types, and
// the three-step wipe that leaves one "log cleared" event.
#include <QtTest/QTest>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include <fstream>

#include "ui/screens/encryption/audit_event_card.h"
#include "ui/screens/encryption/audit_log_rules.h"
#include "ui/screens/encryption/confirm_dialogs.h"
#include "ui/screens/encryption/encryption_audit_log_screen.h"
#include "ui/screens/encryption/encryption_test_fixture.h"

namespace corvane::ui::testing {
namespace {

// Runs the page against the database and audit service of the base fixture. Events are written
// straight to the database, so a page that is already open shows them only after a refresh.
class AuditLogScreenTest : public EncryptionPagesTest {
 protected:
  void SetUp() override {
    EncryptionPagesTest::SetUp();
    startEncryptionApp();
  }
  EncryptionAuditLogScreen* open() {
    page_ = openEncryptionAuditLog(app().pages());
    // Lets the first load finish, so tests start with the list filled and not with the loading
    // ring.
    pump();
    return page_;
  }
  // Event i gets the detail "event i" and the metadata {"attempt":i}, for example {"attempt":3}.
  // The list shows them in reverse, as the newest comes first.
  void seed(int n, const std::string& type = "unlock") {
    for (int i = 0; i < n; ++i) {
      db_.appendEncryptionAuditEvent("event " + std::to_string(i), type, R"({"attempt":)" + std::to_string(i) + "}",
                                     "success");
    }
  }
  // Looks only below the page. The refresh button sits in the app bar, which is why the tests
  // click it through find() instead.
  template <class W = QWidget>
  W* on(const QString& name) const {
    return page_->findChild<W*>(name);
  }
  QString summary() const { return on<QLabel>("audit.summary.text")->text(); }
  QList<AuditEventCard*> cards() const { return page_->findChildren<AuditEventCard*>(); }

  EncryptionAuditLogScreen* page_ = nullptr;
};

TEST_F(AuditLogScreenTest, EmptyAndSingleLogsCountWithThePluralRule) {
  open();
  // Zero takes the plural, and one event below takes the singular. Only the start of the summary
  // is compared.
  EXPECT_TRUE(summary().startsWith("Showing 0 of 0 events. Newest first."));
  EXPECT_TRUE(on("audit.empty")->isVisibleTo(page_));
  EXPECT_FALSE(on("audit.export")->isEnabled());
  EXPECT_FALSE(on("audit.clear")->isEnabled());
  shot(nullptr, QStringLiteral("encryption/audit_empty"));

  seed(1);
  QTest::mouseClick(find<QAbstractButton>("audit.refresh"), Qt::LeftButton);
  pump();
  EXPECT_TRUE(summary().startsWith("Showing 1 of 1 event. Newest first."));
  EXPECT_TRUE(on("audit.export")->isEnabled());
}

TEST_F(AuditLogScreenTest, TwoHundredOfTwoHundredFiftyAreShownBuiltLazilyAndExported) {
  seed(250);
  open();
  EXPECT_TRUE(summary().startsWith("Showing 200 of 250 events."));
  EXPECT_EQ(page_->builtCards(), EncryptionAuditLogScreen::kCardBatch);
  shot(nullptr, QStringLiteral("encryption/audit_full"));
  auto* list = on<QScrollArea>("audit.list");
  // Each jump to the end brings a batch of 20, so nine rounds lead from 20 to 200 cards. The limit
  // of ten makes a list that stops growing fail the check below instead of looping forever.
  for (int i = 0; i < 10 && page_->builtCards() < 200; ++i) {
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    pump();
  }
  EXPECT_EQ(page_->builtCards(), 200);

  const std::filesystem::path target = scratch_ / "audit.csv";
  // The answer has to be queued before the click, since the picker is answered from this list.
  presenter_.pickerAnswers.push_back(QString::fromStdString(target.string()));
  QTest::mouseClick(on<QAbstractButton>("audit.export"), Qt::LeftButton);
  pump();
  EXPECT_EQ(presenter_.pickerTitles.back(), "Export encryption audit log");
  EXPECT_EQ(lastMessage(), QStringLiteral("Exported 200 events to ") + QString::fromStdString(target.string()));
  std::ifstream in(target);
  int lines = 0;
  std::string line;
  // The header is read on its own, so the loop below counts events alone: 200 rows, the loaded
  // ones, and not the 250 in the log.
  std::getline(in, line);
  EXPECT_EQ(line, "id,timestamp,event_type,outcome,detail,metadata_json");
  while (std::getline(in, line)) ++lines;
  EXPECT_EQ(lines, 200);
}

// Every card built while scrolling, and every card refilled by a reload that
// brings newer events, shows its own event in the list's order; a closed
// card is one widget, and one cut short carries its whole detail as tooltip.
TEST_F(AuditLogScreenTest, ScrolledAndReloadedCardsShowTheirOwnEventsInOrder) {
  // Together with the long event below this makes 61 entries, so the last batch holds a single
  // card.
  seed(60);
  // Long enough to be cut short on the card, and ending in markup that must appear in the tooltip
  // as plain text.
  db_.appendEncryptionAuditEvent(std::string(400, 'x') + " <b>end</b>", "lock", std::nullopt, "failure");
  open();
  auto* list = on<QScrollArea>("audit.list");
  for (int i = 0; i < 10 && page_->builtCards() < 61; ++i) {
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    pump();
  }
  // Compares the cards with the entries one by one, in the order of the layout, which is the order
  // on screen. A failed ASSERT inside leaves only the lambda.
  const auto inOrder = [this](const char* when) {
    SCOPED_TRACE(when);
    std::vector<AuditEventCard*> shown;
    auto* host = on<QScrollArea>("audit.list")->widget();
    for (int i = 0; i < host->layout()->count(); ++i) {
      // The stretch at the end has no widget, so the cast gives null and it is skipped.
      if (auto* card = qobject_cast<AuditEventCard*>(host->layout()->itemAt(i)->widget())) shown.push_back(card);
    }
    ASSERT_EQ(shown.size(), page_->entries().size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const EncryptionAuditEntry& entry = page_->entries()[i];
      EXPECT_EQ(shown[i]->entryId(), entry.id) << i;
      EXPECT_EQ(shown[i]->typeText(), auditTypeLabel(entry)) << i;
      EXPECT_EQ(shown[i]->outcomeText(), entry.outcomeName == "failure" ? "failure" : "success") << i;
      // The seeded details, such as "event 59", fit on a card in full; the 400-character one is
      // checked separately below.
      if (entry.detail && entry.detail->size() < 20) {
        EXPECT_EQ(shown[i]->detailShown(), QString::fromStdString(*entry.detail)) << i;
        EXPECT_TRUE(shown[i]->toolTip().isEmpty()) << i;
      }
      EXPECT_TRUE(shown[i]->findChildren<QWidget*>().isEmpty()) << "a closed card is one widget; " << i;
    }
  };
  inOrder("scrolled to the end");
  // The accessible description is compared because the detail shown on the card is already cut and
  // would not tell which event is the longest.
  AuditEventCard* longest = page_->findChildren<AuditEventCard*>().front();
  for (auto* card : page_->findChildren<AuditEventCard*>())
    if (card->accessibleDescription().size() > longest->accessibleDescription().size()) longest = card;
  EXPECT_TRUE(longest->detailShown().endsWith(QStringLiteral("…")));
  EXPECT_TRUE(longest->toolTip().contains(QStringLiteral("&lt;b&gt;end&lt;/b&gt;")));

  const QList<AuditEventCard*> before = page_->findChildren<AuditEventCard*>();
  // Three newer events move each earlier one down by three places, so the 61 existing cards must
  // all take on another entry, and three more cards are needed for 64.
  seed(3, "rotationBegin");
  QTest::mouseClick(find<QAbstractButton>("audit.refresh"), Qt::LeftButton);
  pump();
  for (int i = 0; i < 10 && page_->builtCards() < 64; ++i) {
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    pump();
  }
  EXPECT_EQ(page_->entries().front().eventTypeName, "rotationBegin");
  inOrder("after three newer events");
  // The cards there were are refilled, not replaced.
  for (auto* card : before) EXPECT_TRUE(page_->findChildren<AuditEventCard*>().contains(card));
}

TEST_F(AuditLogScreenTest, ExportOverAnExistingFileAsksFirst) {
  seed(3);
  open();
  const std::string before = "kept,by,the,user\n";
  struct Case {
    const char* answer;
    bool replaced;
  };
  // Each answer gets a file of its own, so the second case does not depend on what the first left
  // behind.
  for (const Case& c : {Case{"Cancel", false}, Case{"Replace", true}}) {
    SCOPED_TRACE(c.answer);
    const std::filesystem::path target = scratch_ / (std::string("existing-") + c.answer + ".csv");
    // The temporary stream closes at the end of this statement, so the contents are on disk before
    // the export looks for the file.
    std::ofstream(target, std::ios::binary) << before;
    // Kept to show that declining adds no message.
    const auto messages = presenter_.messages.size();
    presenter_.pickerAnswers.push_back(QString::fromStdString(target.string()));
    QTest::mouseClick(on<QAbstractButton>("audit.export"), Qt::LeftButton);
    pump();
    ASSERT_NE(presenter_.current(), nullptr);
    EXPECT_EQ(presenter_.journal.back().objectName, "audit.replace");
    EXPECT_EQ(presenter_.journal.back().title, "Replace the file?");
    // Nothing is written while the question is open.
    EXPECT_FALSE(page_->busy());
    ASSERT_TRUE(presenter_.press(c.answer));
    pump();
    std::ifstream in(target, std::ios::binary);
    const std::string after(std::istreambuf_iterator<char>(in), {});
    if (c.replaced) {
      // rfind() with position 0 matches only at the very start, so this checks that the CSV header
      // has replaced the old contents.
      EXPECT_EQ(after.rfind("id,timestamp,event_type,outcome,detail,metadata_json\n", 0), 0u);
      EXPECT_EQ(lastMessage(), QStringLiteral("Exported 3 events to ") + QString::fromStdString(target.string()));
    } else {
      EXPECT_EQ(after, before);
      EXPECT_EQ(presenter_.messages.size(), messages);  // a declined replace reports nothing
    }
    EXPECT_FALSE(page_->busy());
    EXPECT_TRUE(on("audit.export")->isEnabled());
  }
}

TEST_F(AuditLogScreenTest, ACardOpensToItsMetadataAndStaysOpenAcrossAReload) {
  seed(2);
  // A type name the page does not know, without metadata; its card must show the raw name.
  db_.appendEncryptionAuditEvent("something new", "mysteryEvent", std::nullopt, "failure");
  open();
  auto all = cards();
  ASSERT_EQ(all.size(), 3);
  AuditEventCard* mystery = nullptr;
  AuditEventCard* withMetadata = nullptr;
  // Cards are told apart by the detail they show. The first one that is not the mystery event is a
  // seeded one and so has metadata to open.
  for (auto* c : all) {
    if (c->detailShown().contains("something new")) mystery = c;
    else if (!withMetadata) withMetadata = c;
  }
  ASSERT_NE(mystery, nullptr);
  EXPECT_EQ(mystery->typeText(), "mysteryEvent");
  EXPECT_EQ(mystery->outcomeText(), "failure");

  ASSERT_NE(withMetadata, nullptr);
  EXPECT_FALSE(withMetadata->metadataShown());
  QTest::mouseClick(withMetadata, Qt::LeftButton);
  pump();
  EXPECT_TRUE(withMetadata->isOpen());
  EXPECT_TRUE(withMetadata->metadataShown());
  EXPECT_TRUE(withMetadata->findChild<QLabel*>("audit.card.metadata")->text().contains("\"attempt\""));
  shot(nullptr, QStringLiteral("encryption/audit_card_open"));
  // The id is kept, not the card: after the reload this same widget shows another event.
  const std::int64_t openId = withMetadata->entryId();

  // One newer event moves the opened event to the next card, so staying open has to follow the id
  // and not the position.
  seed(1);
  QTest::mouseClick(find<QAbstractButton>("audit.refresh"), Qt::LeftButton);
  pump();
  EXPECT_TRUE(page_->openIds().count(openId));
  int open = 0;
  // Counts the cards that are open and show that event; exactly one must be.
  for (auto* c : cards()) open += c->isOpen() && c->entryId() == openId;
  EXPECT_EQ(open, 1);
}

TEST_F(AuditLogScreenTest, WipeNeedsThreeStepsAndLeavesOneLogClearedEvent) {
  seed(5);
  open();
  // Cancelled at each step: nothing deleted.
  for (int cancelAt = 0; cancelAt < 3; ++cancelAt) {
    QTest::mouseClick(on<QAbstractButton>("audit.clear"), Qt::LeftButton);
    pump();
    // cancelAt is the number of steps confirmed before backing out: 0 cancels the first question,
    // 1 the typed one, 2 the final one.
    for (int step = 0; step < cancelAt; ++step) {
      if (auto* typed = qobject_cast<TypedConfirmDialog*>(presenter_.current())) {
        typed->field()->setText("CLEAR");
        typed->confirmButton()->click();
      } else {
        ASSERT_TRUE(presenter_.press("I understand, continue"));
      }
      pump();
    }
    // The first two dialogs offer "Cancel" and the last one "Go back"; the second press is tried
    // only when the first finds no such button.
    ASSERT_TRUE(presenter_.press("Cancel") || presenter_.press("Go back"));
    pump();
    // Asked of the service and not of the page, which could still show entries that are already
    // deleted.
    EXPECT_EQ(audit_.count(), 5);
  }

  QTest::mouseClick(on<QAbstractButton>("audit.clear"), Qt::LeftButton);
  pump();
  EXPECT_EQ(presenter_.journal.back().title, "Clear encryption audit log?");
  shot(presenter_.current(), QStringLiteral("encryption/audit_wipe_step1"), QSize());
  ASSERT_TRUE(presenter_.press("I understand, continue"));
  pump();
  auto* typed = qobject_cast<TypedConfirmDialog*>(presenter_.current());
  ASSERT_NE(typed, nullptr);
  // Wrong case and extra characters must keep the button disabled.
  for (const char* wrong : {"clear", "CLEAR!", "CLEARX"}) {
    typed->field()->setText(wrong);
    EXPECT_FALSE(typed->confirmButton()->isEnabled()) << wrong;
  }
  shot(typed, QStringLiteral("encryption/audit_wipe_typed_disabled"), QSize());
  // Spaces around the word are ignored.
  typed->field()->setText(" CLEAR ");
  EXPECT_TRUE(typed->confirmButton()->isEnabled());
  shot(typed, QStringLiteral("encryption/audit_wipe_typed_enabled"), QSize());
  typed->confirmButton()->click();
  pump();
  EXPECT_EQ(presenter_.journal.back().title, "Final confirmation");
  shot(presenter_.current(), QStringLiteral("encryption/audit_wipe_final"), QSize());
  ASSERT_TRUE(presenter_.press("Wipe Log"));
  pump();
  EXPECT_EQ(lastMessage(), "Audit log cleared.");
  // The five seeded events are gone, and the reload after the wipe brings in the one event that
  // records it.
  ASSERT_EQ(page_->entries().size(), 1u);
  EXPECT_EQ(page_->entries()[0].eventTypeName, "logCleared");
  EXPECT_EQ(page_->entries()[0].detail, std::optional<std::string>("Audit log cleared by user"));
  EXPECT_EQ(page_->entries()[0].outcomeName, "success");
  EXPECT_TRUE(summary().startsWith("Showing 1 of 1 event."));
}

}  // namespace
}  // namespace corvane::ui::testing
