// The credential vault page over a vault of its own in the scratch folder:
// empty, unreadable and listed states, the row order and texts, the edit
// dialog's rules, deletion with its question, and a failed write.
#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <QtTest/QTest>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QToolButton>

#include "services/keys/credential_vault.h"
#include "ui/app/page_host.h"
#include "ui/screens/settings/credential_vault_screen.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"
#include "ui/widgets/elided_label.h"

namespace corvane::ui::testing {
namespace {

// The parts are read in the machine's own time zone, so 13:45 here is 13:45 wherever the test
// runs, and the expected texts need no zone of their own.
SystemTime localAt(int y, int mo, int d, int h, int mi) {
  const QDateTime t(QDate(y, mo, d), QTime(h, mi));
  return SystemTime(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

// Every test gets a vault in its own scratch folder, and the page borrows it by raw pointer. The
// usual order is save(), then open(), then clicks, with pump() after each step that starts work,
// so that results and dialogs have arrived before they are checked.
class CredentialVaultScreenTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    folder_ = scratch_ / "vault";
    vault_ = makeVault();
  }
  // Each call builds a separate vault object over the same folder and host name. A second one
  // shares no memory with vault_, so what it lists must have come from the files. The fixed host
  // name keeps the real computer's name out of the tests.
  std::unique_ptr<CredentialVault> makeVault() {
    CredentialVaultConfig config;
    config.folder = folder_;
    config.hostName = [] { return std::string("host-a"); };
    return std::make_unique<CredentialVault>(config);
  }
  // Saves made before this call are in the first list the page reads. loading() is checked before
  // pump(), while the worker's answer cannot have been handled yet. The fixed clock, 2026-12-15
  // 09:30, is the savedAt that an accepted edit must carry.
  CredentialVaultScreen* open() {
    startApp();
    auto* page = new CredentialVaultScreen(app().pages(), vault_.get(), [] { return localAt(2026, 12, 15, 9, 30); });
    app().pages().presenter.push(page, QStringLiteral("Credential Vault"));
    EXPECT_TRUE(page->loading());
    pump();
    return page;
  }
  // Flushes as well as saves, so the files hold the login when a test opens another vault over
  // them or replaces them. A failed ASSERT leaves only this helper; the calling test runs on.
  void save(const std::string& id, const std::string& user, const std::string& password,
            std::optional<std::string> note, SystemTime at) {
    ASSERT_TRUE(vault_->saveCredential(SqlCredential{user, password, at, std::move(note)}, id));
    ASSERT_TRUE(vault_->flushPending());
  }
  // Cells may be plain or elided labels, so both types are tried. "(missing)" tells an absent
  // widget from one whose text is empty.
  QString text(CredentialVaultScreen* page, const QString& name) {
    if (auto* label = page->findChild<QLabel*>(name)) return label->text();
    if (auto* cell = page->findChild<ElidedLabel*>(name)) return cell->text();
    return QStringLiteral("(missing)");
  }
  QString lastMessage() const { return presenter_.messages.empty() ? QString() : presenter_.messages.back().text; }

  std::filesystem::path folder_;
  std::unique_ptr<CredentialVault> vault_;
};

TEST_F(CredentialVaultScreenTest, EmptyVaultShowsItsTextNotATable) {
  CredentialVaultScreen* page = open();
  EXPECT_FALSE(page->loading());
  EXPECT_NE(page->findChild<QWidget*>("vault.empty"), nullptr);
  EXPECT_EQ(page->findChild<QWidget*>("vault.table"), nullptr);
  EXPECT_TRUE(text(page, "vault.notice.text").contains("renaming the computer makes the saved logins unreadable"));
  shoot(&app().window(), "vault/empty", QSize(1120, 720));
}

TEST_F(CredentialVaultScreenTest, RowsByCodeUnitsWithTheirTexts) {
  // Saved out of order on purpose. By code units "S" (0x53) comes before "s" (0x73), so
  // "Sql:alpha" leads; then "A" (0x41) comes before "b" (0x62), so "sql:Alpha" precedes
  // "sql:beta".
  save("sql:beta", "sa", "pw1", std::nullopt, localAt(2026, 3, 5, 0, 7));
  save("Sql:alpha", "admin", "pw2", std::string("reporting server"), localAt(2026, 12, 1, 13, 45));
  save("sql:Alpha", "backup", "pw3", std::nullopt, localAt(2025, 1, 31, 23, 59));
  CredentialVaultScreen* page = open();
  EXPECT_EQ(text(page, "vault.row0.id"), "Sql:alpha");
  EXPECT_EQ(text(page, "vault.row1.id"), "sql:Alpha");
  EXPECT_EQ(text(page, "vault.row2.id"), "sql:beta");
  // The time and AM/PM are joined by U+202F, a narrow no-break space; an ordinary space would not
  // compare equal. The two times cover both ends of the 12-hour clock: 13:45 becomes 1:45 PM and
  // 00:07 becomes 12:07 AM.
  EXPECT_EQ(text(page, "vault.row0.savedAt"), "Dec 1, 2026 1:45\u202FPM");
  EXPECT_EQ(text(page, "vault.row2.savedAt"), "Mar 5, 2026 12:07\u202FAM");
  EXPECT_EQ(text(page, "vault.row0.note"), "reporting server");
  EXPECT_EQ(text(page, "vault.row1.note"), "—");
  // No password anywhere on the page.
  for (QLabel* label : page->findChildren<QLabel*>()) EXPECT_FALSE(label->text().contains("pw"));
  // All three passwords start with "pw" and no id, user name or note contains it, so a match can
  // only be a leaked password. Elided cells need their own pass because text() is read through
  // their own type.
  for (ElidedLabel* cell : page->findChildren<ElidedLabel*>()) EXPECT_FALSE(cell->text().contains("pw"));
  shoot(&app().window(), "vault/list", QSize(1120, 720));
}

TEST_F(CredentialVaultScreenTest, EditTrimsKeepsTheOldPasswordAndDropsABlankNote) {
  save("sql:a", "sa", "old secret", std::string("note"), localAt(2026, 1, 1, 8, 0));
  CredentialVaultScreen* page = open();
  // Runs one whole edit, from the row's button to the pressed answer. The button is looked up on
  // each call because the list is read again after a save, and a pointer kept from an earlier
  // round could be stale.
  auto editWith = [&](const QString& user, const QString& password, const QString& note, const QString& button) {
    page->findChild<QPushButton*>("vault.row0.edit")->click();
    pump();
    QDialog* dialog = presenter_.current();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Edit credential — sql:a");
    auto* u = dialog->findChild<QLineEdit*>("vault.edit.username");
    auto* p = dialog->findChild<QLineEdit*>("vault.edit.password");
    auto* n = dialog->findChild<QLineEdit*>("vault.edit.note");
    EXPECT_EQ(p->echoMode(), QLineEdit::Password);
    u->setText(user);
    p->setText(password);
    n->setText(note);
    if (button == "Save") shoot(dialog, "vault/edit-dialog");
    ASSERT_TRUE(presenter_.press(button));
    pump();
  };
  // Three rules in one save: "  dba  " is stored as "dba", the empty password field keeps "old
  // secret", and a note of blanks is stored as no note at all.
  editWith("  dba  ", "", "   ", "Save");
  std::optional<SqlCredential> c = vault_->readCredential("sql:a");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->username, "dba");
  EXPECT_EQ(c->password, "old secret");
  EXPECT_FALSE(c->note);
  EXPECT_EQ(c->savedAt, localAt(2026, 12, 15, 9, 30));
  EXPECT_EQ(lastMessage(), "Credential updated");
  EXPECT_EQ(text(page, "vault.row0.note"), "—");
  // A password of blanks is taken as typed; Cancel saves nothing.
  editWith("dba", "   ", "kept", "Save");
  EXPECT_EQ(vault_->readCredential("sql:a")->password, "   ");
  editWith("other", "new", "x", "Cancel");
  // The user name is still the one from the second save, although the cancelled dialog held
  // "other".
  EXPECT_EQ(vault_->readCredential("sql:a")->username, "dba");
}

TEST_F(CredentialVaultScreenTest, DeleteAsksFirst) {
  save("sql:a", "sa", "pw", std::nullopt, localAt(2026, 1, 1, 8, 0));
  CredentialVaultScreen* page = open();
  page->findChild<QToolButton*>("vault.row0.delete")->click();
  pump();
  ASSERT_NE(presenter_.current(), nullptr);
  EXPECT_EQ(presenter_.journal.back().title, "Delete credential?");
  shoot(presenter_.current(), "vault/delete-question");
  ASSERT_TRUE(presenter_.press("Cancel"));
  pump();
  EXPECT_TRUE(vault_->readCredential("sql:a"));
  page->findChild<QToolButton*>("vault.row0.delete")->click();
  pump();
  ASSERT_TRUE(presenter_.press("Delete"));
  pump();
  EXPECT_FALSE(vault_->readCredential("sql:a"));
  // Deleting the only login must bring the page to its empty state without a manual refresh.
  EXPECT_NE(page->findChild<QWidget*>("vault.empty"), nullptr);
  // Written at once: a new vault over the same files finds nothing.
  EXPECT_TRUE(makeVault()->listAll().empty());
}

TEST_F(CredentialVaultScreenTest, AnUnreadableVaultSaysSoAndAFailedWriteIsReported) {
  save("sql:a", "sa", "pw", std::nullopt, localAt(2026, 1, 1, 8, 0));
  // Another computer name cannot open this vault.
  CredentialVaultConfig config;
  config.folder = folder_;
  config.hostName = [] { return std::string("host-b"); };
  // The page keeps only a raw pointer to this vault, so it has to live until the page is done with
  // it.
  CredentialVault other(config);
  startApp();
  auto* page = new CredentialVaultScreen(app().pages(), &other);
  app().pages().presenter.push(page, QStringLiteral("Credential Vault"));
  pump();
  EXPECT_NE(page->findChild<QWidget*>("vault.error"), nullptr);
  EXPECT_EQ(page->findChild<QWidget*>("vault.empty"), nullptr);
  EXPECT_TRUE(text(page, "vault.error.text").startsWith("The credential vault could not be read: "));
  shoot(&app().window(), "vault/unreadable", QSize(1120, 720));
  app().pageHost().pop();
  pump();

  // The vault file's place taken by a folder: the write fails after the save was cached.
  CredentialVaultScreen* readable = open();
  std::filesystem::remove(folder_ / "vault.enc");
  // The subfolder makes "vault.enc" a non-empty directory, which can neither be opened as a file
  // for writing nor be replaced by a rename. This comes after open(), so the page already has its
  // row to edit.
  std::filesystem::create_directories(folder_ / "vault.enc" / "blocked");
  readable->findChild<QPushButton*>("vault.row0.edit")->click();
  pump();
  presenter_.current()->findChild<QLineEdit*>("vault.edit.username")->setText("new");
  ASSERT_TRUE(presenter_.press("Save"));
  pump();
  EXPECT_EQ(lastMessage(), "Failed to update credential — see logs");
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::error);
}

}  // namespace
}  // namespace corvane::ui::testing
