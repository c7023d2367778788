#include "ui/screens/encryption/backup_encryption_screen.h"

#include <QtCore/QPointer>
#include <QtWidgets/QVBoxLayout>

namespace corvane::ui {

BackupEncryptionScreen::BackupEncryptionScreen(PageContext& context, QWidget* parent)
    : Page(context, QStringLiteral("screen.backupEncryption"), parent) {
  setWindowTitle(QStringLiteral("Backup Encryption"));
  new QVBoxLayout(this);
}

BackupEncryptionScreen* openBackupEncryption(PageContext& context, std::function<void()> onClosed) {
  auto* page = new BackupEncryptionScreen(context);
  QPointer<BackupEncryptionScreen> guard(page);
  context.presenter.push(page, QStringLiteral("Backup Encryption"), [guard, onClosed = std::move(onClosed)] {
    if (guard) guard->markClosed();
    if (onClosed) onClosed();
  });
  return page;
}

}  // namespace corvane::ui
