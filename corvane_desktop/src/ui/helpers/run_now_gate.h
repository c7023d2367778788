#pragma once
// gateRunNow: what the Backup page's run-now action passes before a backup
// starts. The key service is asked on a worker (isConfigured reads the key
// folder), then:
//  - encryption configured and locked: the blocker "Encryption is locked";
//    its "Go to Settings" pushes the Backup Encryption page.
//    The backup does not start.
//  - encryption not configured and the setting
//    encryption_first_prompt_dismissed not set: FirstEncryptionPromptDialog.
//    "Configure Encryption" pushes the Backup Encryption page and, once that
//    page is closed, shows the red message "Re-run the backup once
//    encryption is set up." without starting the backup; "Skip (insecure)"
//    stores the dismissal (AppState::markEncryptionFirstPromptDismissed) and
//    starts it.
//  - otherwise: starts it.
// "Starts it" is `run`, called on the GUI thread at most once. Nothing
// follows once `owner` is gone (no dialog, no message, no run). A key folder
// that cannot be read shows the red message "Could not check backup
// encryption: <error>" and starts nothing. GUI thread.
#include <QtCore/QObject>

#include <functional>

#include "ui/widgets/page_context.h"

namespace corvane::ui {

void gateRunNow(PageContext& context, QObject* owner, std::function<void()> run);

// The message shown when the Backup Encryption page opened from the first
// prompt is closed.
inline constexpr const char* kRerunAfterSetupMessage = "Re-run the backup once encryption is set up.";

}  // namespace corvane::ui
