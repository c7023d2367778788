#pragma once
// BackupEncryptionScreen: the pushed page on which the user manages the
// encryption of this machine's backups. GUI thread.
#include <functional>

#include "ui/widgets/page.h"

namespace corvane::ui {

class BackupEncryptionScreen : public Page {
  Q_OBJECT
 public:
  explicit BackupEncryptionScreen(PageContext& context, QWidget* parent = nullptr);
  void markClosed() { closed_ = true; }

 private:
  bool closed_ = false;
};

// Pushes the page titled "Backup Encryption"; `onClosed` runs once it is closed.
BackupEncryptionScreen* openBackupEncryption(PageContext& context, std::function<void()> onClosed = {});

}  // namespace corvane::ui
