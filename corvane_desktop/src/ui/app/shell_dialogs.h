#pragma once
// The main window's three dialogs, each a DecisionDialog (neither a click
// outside nor Escape closes it):
//  - the one-time offer "Set up background service?" (460 px): "Skip for
//    now" / "Install Service";
//  - the close guard "Backup in Progress": the count line and the names of
//    this window's running backups, "Quit Anyway" / "Keep Open" /
//    "Minimize to Tray";
//  - "Schedule Won't Run" (460 px): "Don't Ask Again" / "Stay Open" /
//    "Install Service".
// Names of sets are shown as plain text. GUI thread.
#include <QtCore/QStringList>

#include "ui/widgets/decision_dialog.h"

namespace corvane::ui {

enum OfferAnswer { offerSkip = 0, offerInstall = 1 };
enum CloseAnswer { closeKeepOpen = 0, closeMinimize = 1, closeQuit = 2 };
enum PromptAnswer { promptStayOpen = 0, promptDontAsk = 1, promptInstallNow = 2 };

DecisionDialog* makeServiceOfferDialog();
// `minimizeLabel`: "Minimize to Tray" while a tray icon exists, else "Minimize".
DecisionDialog* makeCloseGuardDialog(const QStringList& runningSetNames, const QString& minimizeLabel);
DecisionDialog* makeServiceInstallPrompt();

// "1 backup is currently running:" / "2 backups are currently running:".
QString closeGuardCountLine(int count);

}  // namespace corvane::ui
