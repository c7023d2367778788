#pragma once
// CredentialVaultScreen: the pushed "Credential Vault" page listing the SQL
// Server logins of the local vault (never their passwords), with a dialog to
// change one and a question before deleting one. Every vault call runs on a
// worker; after each change the vault is written at once (flushPending) and
// the list read again. A vault that cannot be read shows its reason and
// "Refresh", not an empty list. GUI thread.
#include <QtWidgets/QDialog>

#include <functional>
#include <map>
#include <string>

#include "services/keys/sql_credential.h"
#include "ui/widgets/page.h"

class QLabel;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace corvane {
class CredentialVault;
}

namespace corvane::ui {

class ProgressRing;

class CredentialVaultScreen : public Page {
  Q_OBJECT
 public:
  // `vault`: the process-wide one when null; `now` gives the local time a
  // change is saved at (the clock's when empty).
  CredentialVaultScreen(PageContext& context, CredentialVault* vault = nullptr,
                        std::function<SystemTime()> now = {}, QWidget* parent = nullptr);
  bool loading() const { return loading_; }
  const std::map<std::string, SqlCredential>& credentials() const { return credentials_; }
  void reload();

 private:
  void render();
  void edit(const std::string& id);
  void remove(const std::string& id);
  QWidget* table();

  CredentialVault* vault_;
  std::function<SystemTime()> now_;
  std::map<std::string, SqlCredential> credentials_;
  bool loading_ = true;
  QString loadError_;
  QToolButton* refresh_;
  QVBoxLayout* body_;
  QWidget* current_ = nullptr;
};

// "Edit credential — <id>": username, new password (masked, with a reveal
// button), note. Accepted: credential() is the new value.
class EditCredentialDialog : public QDialog {
  Q_OBJECT
 public:
  EditCredentialDialog(const std::string& id, const SqlCredential& current, std::function<SystemTime()> now,
                       QWidget* parent = nullptr);
  SqlCredential credential() const;

 private:
  SqlCredential current_;
  std::function<SystemTime()> now_;
  QLineEdit* username_;
  QLineEdit* password_;
  QLineEdit* note_;
};

// Pushes the page titled "Credential Vault" over the current page.
CredentialVaultScreen* openCredentialVault(PageContext& context, CredentialVault* vault = nullptr);

}  // namespace corvane::ui
