/*
 * Shows the saved SQL logins in a table and lets the user edit or delete each one. Vault calls go
 * through the bridge as a pair of functions: the first touches the vault and no widgets, the
 * second takes the outcome and updates the page. reload() fills loading_, loadError_ and
 * credentials_, and render() rebuilds the single body widget from those three. Editing and
 * deleting follow one path: ask in a dialog, change the vault, flush it, then reload whether or
 * not that worked, so the rows come from a fresh read and not from what was typed.
 */
#include "ui/screens/settings/credential_vault_screen.h"

#include <QtCore/QPointer>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "services/app_state/app_state_log.h"
#include "services/keys/credential_vault.h"
#include "ui/screens/settings/settings_rules.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/decision_dialog.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/progress_ring.h"

namespace corvane::ui {

namespace {

// The answer of the Delete button. remove() goes on only for this value, so it has to differ from
// DecisionDialog::noChoice, which Cancel gives.
constexpr int kDelete = 1;

// alpha runs from 0 to 255, not from 0 to 1: the notice's background at 22 is about 9 percent
// opaque and its border at 110 about 43 percent.
QString rgba(const QColor& c, int alpha) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

// Builds the amber box about how the vault is protected. It is returned without a parent; adding
// it to the page's layout gives it one. Its text describes how the vault's key is made, so it has
// to change whenever that does.
QWidget* notice() {
  auto* box = new QFrame;
  box->setObjectName(QStringLiteral("vault.notice"));
  const QColor amber = AppTheme::warning();
  // The dot in the object name is escaped because a style sheet would otherwise read it as the
  // start of a class name. The selector is needed too: QLabel is itself a QFrame, so an
  // unrestricted rule would draw the border round the labels inside as well.
  box->setStyleSheet(QStringLiteral("QFrame#vault\\.notice { background: %1; border: 1px solid %2; border-radius: 8px; }")
                         .arg(rgba(amber, 22), rgba(amber, 110)));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(14, 12, 14, 12);
  row->setSpacing(10);
  row->addWidget(iconLabel(QStringLiteral("warning"), 20, amber.darker(130)), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  auto* bold = new QLabel(QStringLiteral("Credentials are stored encrypted on this machine only."));
  bold->setFont(AppTheme::font(13, QFont::DemiBold));
  texts->addWidget(bold);
  // What protects the vault, truthfully: its key comes from files beside it
  // and this computer's name.
  auto* text = new QLabel(QStringLiteral(
      "They are NOT synced to the cloud or any other device, and the vault is tied to this computer and account. "
      "Its key comes from a salt file beside the vault, the computer's name and a built-in text, so anyone who can "
      "read the credentials folder can decrypt it, and renaming the computer makes the saved logins unreadable. If "
      "you reinstall Corvane or move to a new machine, you will need to re-enter them."));
  text->setObjectName(QStringLiteral("vault.notice.text"));
  text->setWordWrap(true);
  text->setFont(AppTheme::font(12));
  texts->addWidget(text);
  row->addLayout(texts, 1);
  // The box has no text of its own, so the bold sentence is what a screen reader gets for it.
  box->setAccessibleName(bold->text());
  return box;
}

// Makes a table cell that asks for no width. A long id or note is then shortened to fit its column
// and cannot push the table wider than the page.
ElidedLabel* cell(const QString& text, int px = 13, QFont::Weight weight = QFont::Normal) {
  auto* label = new ElidedLabel;
  label->setText(text);
  label->setFont(AppTheme::font(px, weight));
  label->setMinimumWidth(0);
  // Ignored makes the layout disregard the text's natural width, which leaves the division of
  // space to the column stretches set in table().
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return label;
}

// The clock used when the constructor is given none. Edited credentials take their savedAt from
// it, so a caller that needs fixed times passes its own.
SystemTime systemNow() { return std::chrono::system_clock::now(); }

}  // namespace

// ---- CredentialVaultScreen

CredentialVaultScreen::CredentialVaultScreen(PageContext& context, CredentialVault* vault,
                                             std::function<SystemTime()> now, QWidget* parent)
    : Page(context, QStringLiteral("screen.vault"), parent),
      vault_(vault ? vault : &CredentialVault::instance()),
      now_(now ? std::move(now) : systemNow) {
  // A null vault has been replaced by the shared instance and an empty clock by the system one, so
  // the code below uses vault_ and now_ without checking them. The page does not own the vault.
  setAccessibleName(QStringLiteral("Credential Vault"));
  setWindowTitle(QStringLiteral("Credential Vault"));
  refresh_ = new QToolButton;
  refresh_->setObjectName(QStringLiteral("vault.refresh"));
  refresh_->setIcon(QIcon(iconPixmap(QStringLiteral("refresh"), 20, AppTheme::brand())));
  refresh_->setAutoRaise(true);
  refresh_->setToolTip(QStringLiteral("Refresh"));
  refresh_->setAccessibleName(QStringLiteral("Refresh"));
  connect(refresh_, &QToolButton::clicked, this, &CredentialVaultScreen::reload);
  // The button is not added to the page's own layout but handed over through this property. The
  // cast makes the variant hold a QWidget* and not a QToolButton*.
  setProperty(kAppBarActions, QVariant::fromValue(static_cast<QWidget*>(refresh_)));

  auto* layout = addScrollingColumn(QString(), {24, 24, 24, 24}, 16).column;
  layout->addWidget(notice());
  auto* heading = new QLabel(QStringLiteral("SQL Credentials"));
  heading->setFont(AppTheme::font(16, QFont::DemiBold));
  layout->addWidget(heading);
  // Holds one widget at a time, current_, which render() replaces; the notice and the heading
  // above it stay as they are.
  body_ = new QVBoxLayout;
  layout->addLayout(body_);
  // Comes last because reload() renders at once, and render() already needs refresh_ and body_.
  reload();
}

// Draws the loading state first, then reads the vault through the bridge and draws again with the
// outcome. A failed read is kept as text in loadError_ and shown in the body, not raised.
void CredentialVaultScreen::reload() {
  loading_ = true;
  render();
  // The pointer is copied so that the reading function does not go through this, as the page may
  // be closed before the read ends. The vault itself must outlive the call.
  CredentialVault* vault = vault_;
  // Carries the rows from the reading function to the one that shows them; both hold a share, so
  // the map lives until the later of them is done.
  auto list = std::make_shared<std::map<std::string, SqlCredential>>();
  context().bridge.call([vault, list] { *list = vault->readAll(); }, this,
                        [this, list](std::exception_ptr error) {
                          loading_ = false;
                          // Text and rows are set together: a failure empties the rows, so no old
                          // entry stays open to editing, and a success clears the previous error.
                          loadError_ = error ? QString::fromStdString(errorTextOf(error)) : QString();
                          credentials_ = error ? std::map<std::string, SqlCredential>{} : std::move(*list);
                          render();
                        });
}

// Replaces the body with the one widget that fits the state. The order of the tests matters: while
// loading, the old error and rows are still stored and must not show, and after a failed read the
// rows are empty, which without the earlier error test would read as "No credentials saved yet".
void CredentialVaultScreen::render() {
  // Disabled during a read, so a second one cannot be started from this button before the first
  // has answered.
  refresh_->setEnabled(!loading_);
  if (current_) {
    // Out of the tree at once; deleted later (its Refresh button may be the
    // sender that led here).
    body_->removeWidget(current_);
    current_->hide();
    current_->setParent(nullptr);
    current_->deleteLater();
  }
  if (loading_) {
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    row->addStretch(1);
    auto* ring = new ProgressRing(context().bridge, 32);
    ring->setObjectName(QStringLiteral("vault.loading"));
    ring->setAccessibleName(QStringLiteral("Loading"));
    row->addWidget(ring);
    row->addStretch(1);
    current_ = holder;
  } else if (!loadError_.isEmpty()) {
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("vault.error"));
    box->setStyleSheet(QStringLiteral("QFrame#vault\\.error { background: %1; border: 1px solid %2; border-radius: 8px; }")
                           .arg(rgba(AppTheme::error(), 18), rgba(AppTheme::error(), 60)));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(14, 12, 14, 12);
    row->addWidget(iconLabel(QStringLiteral("error_outline"), 20, AppTheme::error()), 0, Qt::AlignTop);
    auto* text = new QLabel(QStringLiteral("The credential vault could not be read: ") + loadError_);
    text->setObjectName(QStringLiteral("vault.error.text"));
    // The message comes from an exception. Left to itself, QLabel guesses the format and would
    // render text that looks like HTML as markup.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::error().name()));
    row->addWidget(text, 1);
    auto* again = new QPushButton(QStringLiteral("Refresh"));
    again->setObjectName(QStringLiteral("vault.error.refresh"));
    connect(again, &QPushButton::clicked, this, &CredentialVaultScreen::reload);
    row->addWidget(again, 0, Qt::AlignTop);
    current_ = box;
  } else if (credentials_.empty()) {
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("vault.empty"));
    box->setProperty("inset", true);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(12);
    row->addWidget(iconLabel(QStringLiteral("lock_open"), 24, AppTheme::muted()), 0, Qt::AlignTop);
    auto* text = new QLabel(QStringLiteral(
        "No credentials saved yet. Add one through the SQL Server backup wizard when you pick \"SQL Server "
        "authentication\" instead of \"Windows authentication\"."));
    text->setObjectName(QStringLiteral("vault.empty.text"));
    text->setWordWrap(true);
    text->setProperty("muted", true);
    row->addWidget(text, 1);
    current_ = box;
  } else {
    current_ = table();
  }
  body_->addWidget(current_);
}

// Lays the credentials out in a grid with the headers in row 0, so entries start at grid row 1.
// Object names count from 0 instead: the first entry sits in row 1 and its id cell is called
// vault.row0.id.
QWidget* CredentialVaultScreen::table() {
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("vault.table"));
  card->setProperty("card", true);
  auto* grid = new QGridLayout(card);
  grid->setContentsMargins(16, 12, 16, 12);
  grid->setHorizontalSpacing(16);
  grid->setVerticalSpacing(10);
  const QStringList headers = {QStringLiteral("Credential ID"), QStringLiteral("Username"), QStringLiteral("Saved at"),
                               QStringLiteral("Note"), QString()};
  for (int c = 0; c < headers.size(); ++c) {
    auto* h = new QLabel(headers[c]);
    h->setFont(AppTheme::font(12, QFont::DemiBold));
    h->setProperty("muted", true);
    grid->addWidget(h, 0, c);
  }
  // The stretches 3, 2, 3 and 3 add up to 11, so 1100 pixels would be shared as roughly 300, 200,
  // 300 and 300. The button column has no stretch and keeps the width its buttons need.
  grid->setColumnStretch(0, 3);
  grid->setColumnStretch(1, 2);
  grid->setColumnStretch(2, 3);
  grid->setColumnStretch(3, 3);
  // std::map orders ids by their bytes: upper case before lower case.
  int r = 1;
  for (const auto& [credentialId, credential] : credentials_) {
    // A named copy for the click handlers: they outlast this loop, and credentials_ is replaced on
    // the next reload, so they must not hold a reference into the map.
    const std::string id = credentialId;
    const QString qid = QString::fromStdString(id);
    auto* idCell = cell(qid);
    QFont mono = AppTheme::font(13);
    mono.setFamily(QStringLiteral("monospace"));
    // The hint lets Qt choose another fixed-width font where no family called "monospace" is
    // installed.
    mono.setStyleHint(QFont::Monospace);
    idCell->setFont(mono);
    idCell->setObjectName(QStringLiteral("vault.row%1.id").arg(r - 1));
    grid->addWidget(idCell, r, 0);
    auto* user = cell(QString::fromStdString(credential.username));
    user->setObjectName(QStringLiteral("vault.row%1.username").arg(r - 1));
    grid->addWidget(user, r, 1);
    // The stored time point is turned into milliseconds since the epoch, from which Qt makes a
    // date in the computer's local time zone.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(credential.savedAt.time_since_epoch()).count());
    auto* saved = cell(credentialSavedAtText(local));
    saved->setObjectName(QStringLiteral("vault.row%1.savedAt").arg(r - 1));
    grid->addWidget(saved, r, 2);
    // A dash stands for a credential without a note. Clearing the note in the edit dialog leads
    // back here, since a blank note is stored as none.
    auto* note = cell(credential.note ? QString::fromStdString(*credential.note) : QStringLiteral("—"));
    note->setObjectName(QStringLiteral("vault.row%1.note").arg(r - 1));
    grid->addWidget(note, r, 3);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    auto* editButton = new QPushButton(QStringLiteral("Edit"));
    editButton->setObjectName(QStringLiteral("vault.row%1.edit").arg(r - 1));
    editButton->setIcon(QIcon(iconPixmap(QStringLiteral("edit"), 16, AppTheme::brand())));
    editButton->setAccessibleName(QStringLiteral("Edit ") + qid);
    // The handler works by id and not by row number, so it stays right wherever the entry happens
    // to sit in the table.
    connect(editButton, &QPushButton::clicked, this, [this, id] { edit(id); });
    buttons->addWidget(editButton);
    auto* deleteButton = new QToolButton;
    deleteButton->setObjectName(QStringLiteral("vault.row%1.delete").arg(r - 1));
    deleteButton->setIcon(QIcon(iconPixmap(QStringLiteral("delete"), 18, AppTheme::error())));
    deleteButton->setAutoRaise(true);
    deleteButton->setToolTip(QStringLiteral("Delete"));
    deleteButton->setAccessibleName(QStringLiteral("Delete ") + qid);
    connect(deleteButton, &QToolButton::clicked, this, [this, id] { remove(id); });
    buttons->addWidget(deleteButton);
    grid->addLayout(buttons, r, 4);
    ++r;
  }
  return card;
}

// Asks for the new values and stores them under the same id. The work is split over three
// callbacks, since the dialog, the vault write and the message each finish later than this method
// returns.
void CredentialVaultScreen::edit(const std::string& id) {
  auto found = credentials_.find(id);
  // Without a stored entry there is nothing to fill the dialog with, so the call ends quietly.
  if (found == credentials_.end()) return;
  auto* dialog = new EditCredentialDialog(id, found->second, now_);
  // The page can be closed while the dialog is open or the write is under way; the callbacks check
  // this pointer before they touch the page.
  QPointer<CredentialVaultScreen> self(this);
  QPointer<EditCredentialDialog> guard(dialog);
  // The dialog is deleted after its answer: take the credential first.
  auto chosen = std::make_shared<std::optional<SqlCredential>>();
  // Runs only on Save, so an empty chosen later means that the user cancelled. The values are read
  // at this moment, which also makes savedAt the time of the click on Save.
  connect(dialog, &QDialog::accepted, this, [dialog, chosen] { *chosen = dialog->credential(); });
  // id is captured as a copy because the parameter refers to the string inside the button's
  // handler, which goes away with the table at the next render. The numeric answer is ignored;
  // chosen already tells whether there is something to store.
  context().presenter.ask(dialog, [self, id, chosen](int) {
    if (!self || !*chosen) return;
    CredentialVault* vault = self->vault_;
    // Starts as false, so the update counts as done only when both steps below have reported
    // success.
    auto saved = std::make_shared<bool>(false);
    const SqlCredential credential = **chosen;
    self->context().bridge.call(
        [vault, id, credential, saved] {
          // Written to disk at once; either step failing is a failed update.
          const bool stored = vault->saveCredential(credential, id);
          const bool flushed = vault->flushPending();
          *saved = stored && flushed;
        },
        self, [self, saved](std::exception_ptr error) {
          if (!self) return;
          if (error) AppStateBridge::logError(error);
          if (!error && *saved) {
            self->context().presenter.showMessage(QStringLiteral("Credential updated"), MessageKind::success);
          } else {
            self->context().presenter.showMessage(QStringLiteral("Failed to update credential — see logs"),
                                                  MessageKind::error);
          }
          // Also after a failure: the rows then show what the vault holds now and not what was
          // entered.
          self->reload();
        });
  });
}

// Asks first, then deletes and flushes through the bridge. As in edit(), id is copied into the
// callbacks and the page is checked again before each use.
void CredentialVaultScreen::remove(const std::string& id) {
  const QString qid = QString::fromStdString(id);
  auto* dialog = new DecisionDialog(QStringLiteral("vault.deleteDialog"), QStringLiteral("Delete credential?"));
  dialog->setTitleIcon(QStringLiteral("delete"), AppTheme::error());
  dialog->addText(QStringLiteral("Are you sure you want to delete the credential for \"%1\"? Any backup sets pointing "
                                 "to this id will fail until re-saved with a new credential.")
                      .arg(qid));
  dialog->addButton(QStringLiteral("Cancel"), DecisionDialog::noChoice);
  dialog->addButton(QStringLiteral("Delete"), kDelete, QStringLiteral("danger"));
  QPointer<CredentialVaultScreen> self(this);
  context().presenter.ask(dialog, [self, id](int answer) {
    if (!self || answer != kDelete) return;
    CredentialVault* vault = self->vault_;
    auto flushed = std::make_shared<bool>(true);
    self->context().bridge.call(
        [vault, id, flushed] {
          // The flush follows directly, so a deletion that could not be written out is reported
          // now instead of surfacing at some later save.
          vault->deleteCredential(id);
          *flushed = vault->flushPending();
        },
        self, [self, flushed](std::exception_ptr error) {
          if (!self) return;
          if (error) AppStateBridge::logError(error);
          // A thrown error and a refused flush give the same message. Success shows none: the row
          // missing after the reload is the confirmation.
          if (error || !*flushed) {
            self->context().presenter.showMessage(QStringLiteral("Failed to delete credential — see logs"),
                                                  MessageKind::error);
          }
          self->reload();
        });
  });
}

// ---- EditCredentialDialog

EditCredentialDialog::EditCredentialDialog(const std::string& id, const SqlCredential& current,
                                           std::function<SystemTime()> now, QWidget* parent)
    : QDialog(parent), current_(current), now_(std::move(now)) {
  // The dialog keeps its own copy of the credential, so it does not depend on the page's map,
  // which a reload may replace while the dialog is open. It stores nothing itself; edit() collects
  // the result through credential().
  setObjectName(QStringLiteral("vault.editDialog"));
  const QString title = QStringLiteral("Edit credential — ") + QString::fromStdString(id);
  setWindowTitle(title);
  setFixedWidth(420);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(12);
  auto* heading = wrappedLabel(title, 16, QFont::DemiBold);
  layout->addWidget(heading);
  auto* form = new QFormLayout;
  form->setRowWrapPolicy(QFormLayout::WrapAllRows);
  username_ = new QLineEdit(QString::fromStdString(current.username));
  username_->setObjectName(QStringLiteral("vault.edit.username"));
  username_->setAccessibleName(QStringLiteral("Username"));
  form->addRow(QStringLiteral("Username"), username_);
  // Left empty on purpose of the rule in credential(): the stored password is not put into the
  // field, and an empty field means that it stays as it is.
  password_ = new QLineEdit;
  password_->setObjectName(QStringLiteral("vault.edit.password"));
  password_->setAccessibleName(QStringLiteral("New password"));
  password_->setPlaceholderText(QStringLiteral("Leave blank to keep existing password"));
  password_->setEchoMode(QLineEdit::Password);
  auto* reveal = password_->addAction(QIcon(iconPixmap(QStringLiteral("visibility"), 18, AppTheme::muted())),
                                      QLineEdit::TrailingPosition);
  reveal->setObjectName(QStringLiteral("vault.edit.reveal"));
  reveal->setToolTip(QStringLiteral("Show password"));
  connect(reveal, &QAction::triggered, this, [this, reveal] {
    // The echo mode is the only record of the state, and shown is its value before the click. On
    // the first click shown is false, so the text becomes readable and the icon and tooltip change
    // to offer hiding it again.
    const bool shown = password_->echoMode() == QLineEdit::Normal;
    password_->setEchoMode(shown ? QLineEdit::Password : QLineEdit::Normal);
    reveal->setIcon(QIcon(iconPixmap(shown ? QStringLiteral("visibility") : QStringLiteral("visibility_off"), 18,
                                     AppTheme::muted())));
    reveal->setToolTip(shown ? QStringLiteral("Show password") : QStringLiteral("Hide password"));
  });
  form->addRow(QStringLiteral("New password"), password_);
  // A credential without a note opens with an empty field, which credential() turns back into no
  // note.
  note_ = new QLineEdit(QString::fromStdString(current.note.value_or("")));
  note_->setObjectName(QStringLiteral("vault.edit.note"));
  note_->setAccessibleName(QStringLiteral("Note (optional)"));
  form->addRow(QStringLiteral("Note (optional)"), note_);
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox;
  auto* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("vault.edit.cancel"));
  auto* save = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
  save->setObjectName(QStringLiteral("vault.edit.save"));
  save->setProperty("filled", true);
  // accept() emits the accepted signal on which edit() reads the fields; a reject() leaves its
  // result empty.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

// Builds the credential to store from the fields. Username and note lose surrounding spaces, the
// password does not, as spaces may belong to it: " sa " is stored as "sa", while a password typed
// as " x " keeps both spaces.
SqlCredential EditCredentialDialog::credential() const {
  SqlCredential next;
  next.username = username_->text().trimmed().toStdString();
  // A new password is taken exactly as typed; none keeps the old one.
  next.password = password_->text().isEmpty() ? current_.password : password_->text().toStdString();
  // Renewed on each save, even when only the note was changed.
  next.savedAt = now_();
  const QString note = note_->text().trimmed();
  // A note of nothing but spaces is trimmed to empty and left unset, so the table shows its dash
  // and not a blank cell.
  if (!note.isEmpty()) next.note = note.toStdString();
  return next;
}

// A null vault is passed on as it is, since the constructor replaces it with the shared instance.
// The first read starts while the page is being built, so the page is pushed with its loading
// state already in place.
CredentialVaultScreen* openCredentialVault(PageContext& context, CredentialVault* vault) {
  auto* page = new CredentialVaultScreen(context, vault);
  context.presenter.push(page, QStringLiteral("Credential Vault"));
  return page;
}

}  // namespace corvane::ui
