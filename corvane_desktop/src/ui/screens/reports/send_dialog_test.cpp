// The send dialogs: the merged notification list, the picker's rules
// (validation, duplicates, order, de-duplication), both dialogs through
// their widgets with the stand-in's outbox, the partial outcome, a click
// outside, and the usage flow's messages and period start.
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollArea>

#include "ui/screens/reports/reports_test_fixture.h"
#include "ui/screens/reports/send_dialog.h"
#include "ui/screens/reports/send_recipients.h"

namespace corvane::ui::testing {
namespace {

// Lets an expected list be written as literals and compared in one step, order included.
std::vector<QString> qs(std::initializer_list<const char*> list) {
  std::vector<QString> out;
  for (const char* s : list) out.push_back(QString::fromUtf8(s));
  return out;
}

// Runs mergeNotificationEmails() over a table and compares address, flag and position of each
// result.
TEST(MergeNotificationEmailsTest, BackendFirstThenUnseenLocalAddresses) {
  struct Case {
    const char* name;
    Json backend;
    std::vector<std::string> local;
    std::vector<std::pair<const char*, bool>> merged;
  };
  const std::vector<Case> cases = {
      {"duplicate in any case and with blanks",
       Json::parse(R"([{"email":"ops@acme.io","enabled":true},{"email":"billing@corp.example","enabled":false}])"),
       {"  OPS@ACME.IO ", "new@acme.io"},
       {{"ops@acme.io", true}, {"billing@corp.example", false}, {"new@acme.io", true}}},
      {"blank and missing addresses dropped",
       Json::parse(R"([{"email":"  "},{"enabled":true},{"email":"a@b.co"}])"),
       {"", "   ", "a@b.co"},
       {{"a@b.co", true}}},
      {"a backend address listed twice stays twice",
       Json::parse(R"([{"email":"a@b.co"},{"email":"A@b.co"}])"), {}, {{"a@b.co", true}, {"A@b.co", true}}},
      {"empty lists", Json::array(), {}, {}},
      {"local only, lower-cased", Json::array(), {"Team@Acme.io"}, {{"team@acme.io", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto merged = mergeNotificationEmails(c.backend, c.local);
    // Has to be an ASSERT: the loop indexes the expected list by the size of the actual one.
    ASSERT_EQ(merged.size(), c.merged.size());
    for (std::size_t i = 0; i < merged.size(); ++i) {
      EXPECT_EQ(merged[i].email, c.merged[i].first);
      EXPECT_EQ(merged[i].enabled, c.merged[i].second);
    }
  }
}

// One picker is carried through the whole test, so each expectation depends on the steps before it
// and they cannot be reordered.
TEST(RecipientPickerTest, OnlyEnabledEntriesStartTickedAndTheListHoldsEachAddressOnce) {
  RecipientPicker picker({{"ops@acme.io", true}, {"billing@corp.example", false}, {"IT@acme.io", true}});
  EXPECT_EQ(picker.recipients(), qs({"ops@acme.io", "it@acme.io"})) << "a switched-off address is not ticked";
  EXPECT_EQ(picker.footerText(), "Will send to 2 recipients");
  picker.flip("billing@corp.example");
  EXPECT_EQ(picker.recipients(), qs({"ops@acme.io", "it@acme.io", "billing@corp.example"}));

  // Untick and tick again: to the end of the list.
  picker.flip("ops@acme.io");
  picker.setTicked("ops@acme.io", true);
  EXPECT_EQ(picker.recipients(), qs({"it@acme.io", "billing@corp.example", "ops@acme.io"}));

  // Address checks.
  EXPECT_EQ(picker.add("   "), RecipientPicker::AddResult::ignored);
  EXPECT_EQ(picker.error(), "");
  EXPECT_EQ(picker.add("someone@nodot"), RecipientPicker::AddResult::invalid);
  EXPECT_EQ(picker.error(), "Enter a valid email");
  EXPECT_EQ(picker.add("someone@nodo"), RecipientPicker::AddResult::invalid);
  EXPECT_EQ(picker.error(), "Enter a valid email") << "the message stays while the text is corrected";
  // Blanks are trimmed and the case lowered before the address is stored, which is why the next
  // add() counts as a duplicate.
  EXPECT_EQ(picker.add(" Someone@Example.COM "), RecipientPicker::AddResult::added);
  EXPECT_EQ(picker.error(), "") << "it goes once an address is added";
  EXPECT_EQ(picker.additional(), qs({"someone@example.com"}));
  EXPECT_EQ(picker.add("someone@example.com"), RecipientPicker::AddResult::duplicate);
  EXPECT_EQ(picker.error(), "Already in the list");
  EXPECT_EQ(picker.add("IT@acme.io"), RecipientPicker::AddResult::duplicate) << "a ticked row is in the list";
  // Each sample fails for its own reason: a space, two @ signs, nothing before the @, nothing
  // around the dot, and no @ at all.
  for (const char* bad : {"a b@c.de", "a@b@c.de", "@c.de", "a@.", "plain"}) {
    EXPECT_FALSE(isValidEmail(bad)) << bad;
  }

  // An unticked row's address may be typed in; ticking the row again does not send it twice.
  picker.flip("it@acme.io");
  // Duplicates are checked against ticked rows, so once the row is unticked the same address is
  // accepted as a typed one.
  EXPECT_EQ(picker.add("it@acme.io"), RecipientPicker::AddResult::added);
  picker.flip("it@acme.io");
  EXPECT_EQ(picker.recipients(), qs({"billing@corp.example", "ops@acme.io", "it@acme.io", "someone@example.com"}));
  EXPECT_EQ(picker.footerText(), "Will send to 4 recipients");

  RecipientPicker one({{"solo@acme.io", true}});
  EXPECT_EQ(one.footerText(), "Will send to 1 recipient");
  RecipientPicker none({});
  EXPECT_EQ(none.footerText(), "Select at least one recipient");
}

// The second argument is the number of addresses asked for. The backup reply keeps its lists under
// "data", the usage reply at the top level.
TEST(SendOutcomeTest, MessagesOfBothFlows) {
  EXPECT_EQ(reportSendOutcome(Json::parse(R"({"data":{"recipients":["a"],"failures":[]}})"), 1).text,
            "Report sent to 1 recipient(s)");
  // Two delivered out of three asked with one failure turns the message into a warning.
  const auto partial = reportSendOutcome(Json::parse(R"({"data":{"recipients":["a","b"],"failures":["c"]}})"), 3);
  EXPECT_EQ(partial.text, "Sent to 2 of 3; 1 failed");
  EXPECT_EQ(partial.kind, MessageKind::warning);
  // A reply without lists counts as zero delivered, although two were asked for.
  EXPECT_EQ(reportSendOutcome(Json::object(), 2).text, "Report sent to 0 recipient(s)");
  EXPECT_EQ(usageSendOutcome(Json::parse(R"({"recipients":["a"]})"), 1).text, "Usage report sent to 1 recipient");
  EXPECT_EQ(usageSendOutcome(Json::parse(R"({"recipients":["a","b"],"failures":[]})"), 2).text,
            "Usage report sent to 2 recipients");
  // Failures are counted, not read: an empty object is still one failure.
  EXPECT_EQ(usageSendOutcome(Json::parse(R"({"recipients":["a"],"failures":[{}]})"), 2).text, "Sent to 1 of 2; 1 failed");
  EXPECT_EQ(sendFailure("ApiException(500): boom").text, "Failed: ApiException(500): boom");
}

class SendDialogTest : public ReportsTest {
 protected:
  static QDate yesterday() { return QDateTime::currentDateTimeUtc().date().addDays(-1); }
  // Starts from the UTC date because the finished timestamp is marked as UTC by its Z.
  static std::string yesterdayAt1207Utc() { return yesterday().toString("yyyy-MM-dd").toStdString() + "T12:07:00Z"; }
  QCheckBox* entryCheck(int i) { return find<QCheckBox>(QStringLiteral("sendDialog.entry.%1.check").arg(i)); }
  // Clears the field first, as key clicks add to the text already there. Sending real key events
  // takes the same path as a user's typing.
  void type(const QString& text) {
    auto* field = find<QLineEdit>(QStringLiteral("sendDialog.email"));
    field->clear();
    field->setFocus();
    QTest::keyClicks(field, text);
  }
  // Keeps the outbox order, so callers can check the sequence of sending as well as the addresses.
  std::vector<std::string> outboxTo(const std::string& kind) {
    std::vector<std::string> to;
    for (const auto& mail : server_->outbox()) {
      if (mail["kind"] == kind) to.push_back(mail["recipient"]);
    }
    return to;
  }
  // Later matches overwrite earlier ones, so the newest request wins. The path is matched as a
  // substring, and with no match the result is a null JSON value.
  nlohmann::json lastRequest(const std::string& method, const std::string& path) {
    nlohmann::json last;
    for (const auto& r : server_->requests()) {
      if (r["method"] == method && r["path"].get<std::string>().find(path) != std::string::npos) last = r;
    }
    return last;
  }
  // Call it after seeding exactly one report and the addresses, since the dialog takes its entries
  // when it is built. It returns void because ASSERT macros need that.
  void openDocumentsDialog() {
    openReports();
    ASSERT_EQ(list()->count(), 1);
    clickSend(0);
    ASSERT_NE(presenter_.current(), nullptr);
    ASSERT_EQ(presenter_.current()->objectName(), "sendReportDialog");
  }
};

// Follows one address through row, typed field and row again, then compares the dialog, the
// request body and the outbox.
TEST_F(SendDialogTest, BackupReportGoesToExactlyTheTickedDeduplicatedRecipients) {
  seedReport({.setName = "Documents", .completedAt = yesterdayAt1207Utc()});
  seedEmail("ops@acme.io");
  seedEmail("billing@corp.example", false);
  db_.saveSetting("notification_emails", "  OPS@ACME.IO , team@acme.io");
  openDocumentsDialog();
  // Dialog contents.
  EXPECT_EQ(label("sendDialog.title"), "Send Backup Report");
  EXPECT_EQ(label("sendDialog.setName"), "Documents");
  // The report was completed at 12:07 UTC, so 14:07 expects a local time two hours ahead of UTC.
  EXPECT_EQ(label("sendDialog.completed"), "Completed " + yesterday().toString("yyyy-MM-dd") + " 14:07");
  EXPECT_EQ(label("sendDialog.entry.0.address"), "ops@acme.io");
  EXPECT_EQ(label("sendDialog.entry.1.address"), "billing@corp.example");
  EXPECT_EQ(label("sendDialog.entry.2.address"), "team@acme.io");
  EXPECT_EQ(find(QStringLiteral("sendDialog.entry.3")), nullptr) << "the local duplicate is dropped";
  EXPECT_TRUE(entryCheck(0)->isChecked());
  EXPECT_FALSE(entryCheck(1)->isChecked()) << "a switched-off address starts unticked";
  EXPECT_TRUE(find(QStringLiteral("sendDialog.entry.1.disabled"))->isVisible());
  EXPECT_EQ(label("sendDialog.footer"), "Will send to 2 recipients");
  type(QStringLiteral("someone@nodot"));
  click(QStringLiteral("sendDialog.add"));
  EXPECT_EQ(label("sendDialog.error"), "Enter a valid email");
  EXPECT_TRUE(find(QStringLiteral("sendDialog.error"))->isVisible());
  shoot(presenter_.current(), QStringLiteral("reports/send_report_dialog"));

  // Untick ops, type it in, tick it again: it goes once.
  QTest::mouseClick(find(QStringLiteral("sendDialog.entry.0")), Qt::LeftButton, {}, QPoint(200, 10));
  EXPECT_FALSE(entryCheck(0)->isChecked());
  type(QStringLiteral("Ops@Acme.io"));
  QTest::keyClick(find<QLineEdit>(QStringLiteral("sendDialog.email")), Qt::Key_Return);
  EXPECT_EQ(label("sendDialog.error"), "");
  EXPECT_NE(find(QStringLiteral("sendDialog.chip.ops@acme.io")), nullptr);
  // Clicking the box takes the other path, through toggled and setTicked().
  entryCheck(0)->click();
  EXPECT_TRUE(entryCheck(0)->isChecked());
  entryCheck(1)->click();
  // Ticked are now team, ops and billing, in that order; the typed ops address repeats a ticked
  // row and adds nothing, so the count is 3 and not 4.
  EXPECT_EQ(label("sendDialog.footer"), "Will send to 3 recipients");
  click(QStringLiteral("sendDialog.send"));
  pump();
  EXPECT_EQ(presenter_.current(), nullptr);
  ASSERT_FALSE(presenter_.messages.empty());
  EXPECT_EQ(presenter_.messages.back().text, "Report sent to 3 recipient(s)");
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::success);
  // The order is that of ticking: ops was unticked and ticked again, so it comes after team.
  EXPECT_EQ(lastRequest("PATCH", "/send-backup-report")["body"]["recipients"],
            nlohmann::json({"team@acme.io", "ops@acme.io", "billing@corp.example"}));
  EXPECT_EQ(outboxTo("backup_report"), (std::vector<std::string>{"team@acme.io", "ops@acme.io", "billing@corp.example"}));
}

// Two dialogs in a row on the same report: the first ends in a partial delivery, the second is
// dismissed by a press outside.
TEST_F(SendDialogTest, PartialDeliveryAndAClickOutside) {
  seedReport({.setName = "Documents", .completedAt = yesterdayAt1207Utc()});
  seedEmail("a@acme.io");
  seedEmail("b@acme.io");
  seedEmail("c@acme.io");
  openDocumentsDialog();
  // Set up before the click on Send, so that this request gets a reply naming two delivered
  // addresses and one failure.
  replyOnce("PATCH", "/send-backup-report",
            R"({"data":{"recipients":["a@acme.io","b@acme.io"],"failures":[{"email":"c@acme.io"}]}})");
  click(QStringLiteral("sendDialog.send"));
  pump();
  EXPECT_EQ(presenter_.messages.back().text, "Sent to 2 of 3; 1 failed");
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::warning);

  // Counts are taken after the first send, so any change found at the end can come only from the
  // dismissed dialog.
  const std::size_t sendsBefore = server_->outbox().size();
  const std::size_t messagesBefore = presenter_.messages.size();
  clickSend(0);
  ASSERT_NE(presenter_.current(), nullptr);
  // Through the window system, as a real press arrives.
  QTest::mouseClick(app().window().windowHandle(), Qt::LeftButton, {}, QPoint(12, 12));
  pump();
  EXPECT_EQ(presenter_.current(), nullptr) << "a click outside closes the dialog";
  EXPECT_EQ(presenter_.journal.back().result, QDialog::Rejected);
  EXPECT_EQ(server_->outbox().size(), sendsBefore);
  EXPECT_EQ(presenter_.messages.size(), messagesBefore) << "nothing sent, nothing said";
}

// Neither backend nor local addresses are seeded, so the dialog has no rows and the typed address
// alone decides whether Send is enabled.
TEST_F(SendDialogTest, NoAddressesAnywhereShowsTheInformationBoxAndDisablesSend) {
  seedReport({.setName = "Documents", .completedAt = yesterdayAt1207Utc()});
  openDocumentsDialog();
  EXPECT_TRUE(find(QStringLiteral("sendDialog.emptyBox"))->isVisible());
  EXPECT_EQ(label("sendDialog.footer"), "Select at least one recipient");
  EXPECT_FALSE(find<QPushButton>(QStringLiteral("sendDialog.send"))->isEnabled());
  type(QStringLiteral("Solo@Example.com"));
  click(QStringLiteral("sendDialog.add"));
  EXPECT_EQ(label("sendDialog.footer"), "Will send to 1 recipient");
  EXPECT_TRUE(find<QPushButton>(QStringLiteral("sendDialog.send"))->isEnabled());
  // The chip's name holds the lower-cased address, not the text as typed.
  click(QStringLiteral("sendDialog.chip.solo@example.com.remove"));
  // Removed chips are deleted later, so the event loop has to run before they are really gone.
  pump();
  EXPECT_FALSE(find<QPushButton>(QStringLiteral("sendDialog.send"))->isEnabled());
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel")));
  pump();
  EXPECT_TRUE(outboxTo("backup_report").empty());
}

}  // namespace
}  // namespace corvane::ui::testing
