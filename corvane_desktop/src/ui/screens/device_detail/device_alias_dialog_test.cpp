// The alias dialog of the device detail page, against the stand-in: what it
// shows, the 64-unit limit, the control-character refusal, what "Save"
// sends and the answer it reports, and the title following the state.
#include <QtTest/QTest>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "ui/screens/device_detail/device_alias_dialog.h"
#include "ui/screens/device_detail/device_detail_test_fixture.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/message_bar.h"

namespace corvane::ui::testing {
namespace {

constexpr const char* kDesk = "0b7e9f10-1111-4222-8333-944455556666";

// Starts the app with one device that has both a hostname and an alias, so a test can tell which
// of the two is shown. The device is seeded before the list is loaded, so that list already holds
// it.
class DeviceAliasTest : public DeviceDetailTest {
 protected:
  void SetUp() override {
    DeviceDetailTest::SetUp();
    seedDevice({.id = kDesk, .name = "RECEPTION-02", .alias = "Front desk", .lastSeen = now_ - std::chrono::hours(2),
                .created = now_ - std::chrono::hours(48)});
    startApp();
    loadDevices();
  }
  // Goes the user's way: opens the page, lets it settle and clicks the edit button. The cast gives
  // null when no dialog or a different one is open. A function that returns a value cannot use
  // ASSERT, so each test checks the pointer again before using it.
  DeviceAliasDialog* openDialog(const std::string& id) {
    open(id);
    pump();
    click(QStringLiteral("device.editAlias"));
    auto* dialog = qobject_cast<DeviceAliasDialog*>(presenter_.current());
    EXPECT_NE(dialog, nullptr);
    return dialog;
  }
  // The alias the last PATCH of the device sent.
  nlohmann::json sentAlias(const std::string& id) const {
    // Stays null when no PATCH was sent, which looks the same as a sent null alias; a test that
    // expects null must also check patches().
    nlohmann::json last;
    for (const auto& r : requestsTo("/devices/" + id)) {
      if (r["method"] == "PATCH") last = r["body"]["alias"];
    }
    return last;
  }
  std::size_t patches(const std::string& id) const {
    std::size_t n = 0;
    // Each comparison adds 1 for a PATCH and 0 for another method, so loading the device does not
    // count.
    for (const auto& r : requestsTo("/devices/" + id)) n += r["method"] == "PATCH";
    return n;
  }
};

TEST_F(DeviceAliasTest, DialogNamesTheHostnameAndStartsFocusedOnTheCurrentAlias) {
  DeviceAliasDialog* dialog = openDialog(kDesk);
  ASSERT_NE(dialog, nullptr);
  // The journal keeps what the presenter recorded of the dialog, so its texts are checked there
  // and the live widgets below.
  const DialogRecord& record = presenter_.journal.back();
  EXPECT_EQ(record.title, "Edit Device Alias");
  EXPECT_TRUE(record.labels.contains(
      "Choose a friendly name for \"RECEPTION-02\". Leave empty to remove the alias and fall back to the hostname."));
  EXPECT_EQ(record.buttons, QStringList({"Cancel", "Save"}));
  EXPECT_EQ(dialog->field()->text(), "Front desk");
  EXPECT_EQ(dialog->field()->placeholderText(), "e.g. Office PC, Reception Workstation");
  EXPECT_TRUE(dialog->field()->hasFocus());
  // "Front desk" has 10 units, and the counter is right before the first edit.
  EXPECT_EQ(dialog->findChild<QLabel*>("device.aliasDialog.counter")->text(), "10/64");
  shoot(dialog, QStringLiteral("device/alias_dialog"));

  // Cancel sends nothing.
  ASSERT_TRUE(presenter_.press("Cancel"));
  pump();
  EXPECT_EQ(patches(kDesk), 0u);
  EXPECT_EQ(presenter_.current(), nullptr);
}

TEST_F(DeviceAliasTest, SixtyFourUnitsAreTakenAndTheNextIsRefused) {
  DeviceAliasDialog* dialog = openDialog(kDesk);
  ASSERT_NE(dialog, nullptr);
  // Selecting first lets the typed text replace "Front desk"; otherwise only 54 more units would
  // fit after its 10.
  dialog->field()->selectAll();
  QTest::keyClicks(dialog->field(), QString(64, 'a'));
  EXPECT_EQ(dialog->field()->text().size(), 64);
  // Typed as a key press, because the field must drop the 65th unit itself and leave the first 64
  // as they were.
  QTest::keyClicks(dialog->field(), QStringLiteral("b"));
  EXPECT_EQ(dialog->field()->text(), QString(64, 'a'));
  EXPECT_EQ(dialog->findChild<QLabel*>("device.aliasDialog.counter")->text(), "64/64");
  ASSERT_TRUE(presenter_.press("Save"));
  pump();
  EXPECT_EQ(sentAlias(kDesk), std::string(64, 'a'));
}

TEST_F(DeviceAliasTest, ControlCharactersKeepSaveDisabledWithARedReason) {
  DeviceAliasDialog* dialog = openDialog(kDesk);
  ASSERT_NE(dialog, nullptr);
  // A tab inside the text, a terminal escape sequence, and U+202E, which reverses the display
  // order of what follows: "gpj.exe" would appear as "exe.jpg".
  for (const QString& text : {QStringLiteral("Office\tPC"), QStringLiteral("\x1b]0;pwned\x07"),
                              QStringLiteral("abc") + QChar(0x202E) + QStringLiteral("gpj.exe")}) {
    dialog->field()->setText(text);
    EXPECT_FALSE(dialog->saveButton()->isEnabled()) << text.toStdString();
    auto* reason = dialog->findChild<QLabel*>("device.aliasDialog.refusal");
    EXPECT_TRUE(reason->isVisible());
    EXPECT_FALSE(reason->text().isEmpty());
  }
  shoot(dialog, QStringLiteral("device/alias_refused"));
  // Tries both ways to save, the button and the Return key; neither may send a PATCH.
  EXPECT_FALSE(presenter_.press("Save"));
  QTest::keyClick(dialog->field(), Qt::Key_Return);
  pump();
  EXPECT_EQ(patches(kDesk), 0u);
  // A valid text must clear the refusal in the same open dialog, without opening it again.
  dialog->field()->setText(QStringLiteral("Office PC"));
  EXPECT_TRUE(dialog->saveButton()->isEnabled());
  EXPECT_FALSE(dialog->findChild<QLabel*>("device.aliasDialog.refusal")->isVisible());
}

TEST_F(DeviceAliasTest, SaveTrimsSendsAndTheTitleFollowsTheState) {
  DeviceAliasDialog* dialog = openDialog(kDesk);
  ASSERT_NE(dialog, nullptr);
  // The outer spaces test the trimming, and the tags test that an alias is shown as plain text:
  // each place below must show them literally rather than in bold.
  dialog->field()->setText(QStringLiteral("  Reception <b>PC</b>  "));
  ASSERT_TRUE(presenter_.press("Save"));
  // Checked before pump(), so the dialog does not stay open waiting for the server's answer.
  EXPECT_EQ(presenter_.current(), nullptr) << "the dialog closes at once";
  pump();
  EXPECT_EQ(sentAlias(kDesk), "Reception <b>PC</b>");
  ASSERT_FALSE(presenter_.messages.empty());
  EXPECT_EQ(presenter_.messages.back().text, "Alias set to \"Reception <b>PC</b>\".");
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::success);
  EXPECT_EQ(appBarTitle(), "Reception <b>PC</b>");
  EXPECT_EQ(inPage<ElidedLabel>("device.name")->shownText(), "Reception <b>PC</b>");
  EXPECT_EQ(identity("Alias"), "Reception <b>PC</b>");
  shot(QStringLiteral("alias_saved"));
}

TEST_F(DeviceAliasTest, AnEmptyFieldRemovesTheAlias) {
  DeviceAliasDialog* dialog = openDialog(kDesk);
  ASSERT_NE(dialog, nullptr);
  // Spaces alone trim to nothing, which counts as removing the alias.
  dialog->field()->setText(QStringLiteral("   "));
  ASSERT_TRUE(presenter_.press("Save"));
  pump();
  const auto patched = requestsTo("/devices/" + std::string(kDesk));
  // Proves that a request went out, since sentAlias() is also null when there was none. The alias
  // is sent as JSON null, not as an empty string.
  ASSERT_EQ(patches(kDesk), 1u);
  EXPECT_TRUE(sentAlias(kDesk).is_null());
  EXPECT_EQ(presenter_.messages.back().text, "Alias removed.");
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::success);
  EXPECT_EQ(appBarTitle(), "RECEPTION-02");
  // Asks about visibility relative to the page, so the result shows that the alias row itself is
  // hidden, whether or not the page is on screen.
  EXPECT_FALSE(inPage("device.identity.Alias")->parentWidget()->isVisibleTo(page_));
}

TEST_F(DeviceAliasTest, AFailureIsReportedInRedAndChangesNothing) {
  DeviceAliasDialog* dialog = openDialog(kDesk);
  ASSERT_NE(dialog, nullptr);
  standin::AccountBackendFault fault;
  // The fault matches only PATCH and is added after the page has loaded, so just the rename fails.
  // Its status and error text both appear in the expected message.
  fault.method = "PATCH";
  fault.pathPrefix = "/functions/v1/devices/";
  fault.status = 500;
  fault.body = R"({"error":"alias store down"})";
  server_->addFault(fault);
  dialog->field()->setText(QStringLiteral("Office PC"));
  ASSERT_TRUE(presenter_.press("Save"));
  pump();
  ASSERT_FALSE(presenter_.messages.empty());
  EXPECT_EQ(presenter_.messages.back().text, "Failed to update alias: ApiException(500): alias store down");
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::error);
  EXPECT_EQ(app().pageHost().messageBar().kind(), MessageKind::error);
  // The title keeps the old alias, so a new one must not be shown before the server has accepted
  // it.
  EXPECT_EQ(appBarTitle(), "Front desk");
  EXPECT_FALSE(page_->loading());
  shot(QStringLiteral("alias_failed"));
}

TEST_F(DeviceAliasTest, AnAnswerAfterThePageClosedShowsNothing) {
  DeviceAliasDialog* dialog = openDialog(kDesk);
  ASSERT_NE(dialog, nullptr);
  dialog->field()->setText(QStringLiteral("Office PC"));
  // The count is taken before saving, so a message that arrives later would show up as a
  // difference.
  const std::size_t messages = presenter_.messages.size();
  ASSERT_TRUE(presenter_.press("Save"));
  // The page is closed between the click and pump(), so the answer finds it gone. The request must
  // still reach the server, but no message may appear.
  ASSERT_TRUE(app().pageHost().pop());
  pump();
  EXPECT_EQ(presenter_.messages.size(), messages);
  EXPECT_EQ(sentAlias(kDesk), "Office PC") << "the rename itself went through";
}

}  // namespace
}  // namespace corvane::ui::testing
