/*
 * Builds the main window's decision dialogs and hands each back unshown; the caller shows it and
 * acts on the answer. Each button carries an enum value from the header, which is the answer the
 * caller compares, as the service offer does with offerInstall. Two small helpers supply the
 * framed boxes and the plain labels that the builders share. Texts about installing differ by
 * platform at compile time.
 */
#include "ui/app/shell_dialogs.h"

#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "ui/screens/schedule/service_banner.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

namespace {

// Adding the content to the layout makes it a child of the box, so the box owns it from then on.
// The stretch of 1 lets it take the full width.
QFrame* insetBox(QWidget* content) {
  auto* box = new QFrame;
  box->setProperty("inset", true);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(spacing::m, spacing::s, spacing::m, spacing::s);
  layout->setSpacing(spacing::s);
  layout->addWidget(content, 1);
  return box;
}

// The explicit plain format matters for set names: a QLabel left to detect the format would render
// a name such as "<b>Docs</b>" as bold text.
QLabel* plain(const QString& text, bool muted = false) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (muted) label->setProperty("muted", true);
  return label;
}

}  // namespace

// The second argument supplies both the plural ending and the verb. Only 1 takes the singular, so
// 0 gives "0 backups are currently running:".
QString closeGuardCountLine(int count) {
  return QStringLiteral("%1 backup%2 currently running:").arg(count).arg(count == 1 ? " is" : "s are");
}

// The dialog is created without a parent, so whoever receives it has to take charge of it.
DecisionDialog* makeServiceOfferDialog() {
  auto* d = new DecisionDialog(QStringLiteral("serviceOffer"), QStringLiteral("Set up background service?"));
  d->setFixedWidth(460);
  auto* icon = iconLabel(QStringLiteral("miscellaneous_services"), 40, AppTheme::brand());
  d->body()->addWidget(icon);
  d->addText(QStringLiteral("Corvane can install a background service so your scheduled backups run even when:"));
  for (const char* reason : {"You close the desktop window or quit to the system tray", "You log out of your user account",
                             "Your computer reboots — service auto-starts at boot"}) {
    auto* row = new QHBoxLayout;
    row->setSpacing(spacing::s);
    // Aligned to the top so that the tick stays beside the first line when the reason wraps.
    row->addWidget(iconLabel(QStringLiteral("check"), 18, AppTheme::success()), 0, Qt::AlignTop);
    // One reason contains a dash outside ASCII, so the bytes are decoded as UTF-8.
    row->addWidget(plain(QString::fromUtf8(reason)), 1);
    d->body()->addLayout(row);
  }
  // The icon and text need a widget around them because insetBox takes a widget, not a layout.
  auto* note = new QWidget;
  auto* noteRow = new QHBoxLayout(note);
  noteRow->setContentsMargins(0, 0, 0, 0);
  noteRow->addWidget(iconLabel(QStringLiteral("info_outline"), 18, AppTheme::muted()));
#ifdef _WIN32
  noteRow->addWidget(plain(QStringLiteral("You will be prompted to grant administrator access."), true), 1);
#else
  noteRow->addWidget(plain(serviceInstallNeeds(), true), 1);  // no elevation prompt here
#endif
  d->body()->addSpacing(spacing::xs);
  d->body()->addWidget(insetBox(note));
  d->addButton(QStringLiteral("Skip for now"), offerSkip);
  d->addButton(QStringLiteral("Install Service"), offerInstall, QStringLiteral("filled"), QStringLiteral("download"));
  return d;
}

// The count comes from the length of names, so the line and the list below it can't disagree.
DecisionDialog* makeCloseGuardDialog(const QStringList& names, const QString& minimizeLabel) {
  auto* d = new DecisionDialog(QStringLiteral("closeGuard"), QStringLiteral("Backup in Progress"));
  d->setTitleIcon(QStringLiteral("warning"), AppTheme::warning());
  d->setMinimumWidth(460);
  d->addText(closeGuardCountLine(static_cast<int>(names.size())));
  auto* list = plain(names.join(QStringLiteral(", ")));
  list->setObjectName(QStringLiteral("closeGuard.sets"));
  d->body()->addWidget(insetBox(list));
  d->body()->addSpacing(spacing::xs);
  d->addText(QStringLiteral("What would you like to do?"), true);
  // The bullet repeats the button's wording in sentence case. Only the exact label "Minimize to
  // Tray" selects the tray wording; any other label gives "Minimize" here while the button still
  // shows it as passed.
  d->addText(QStringLiteral("• %1 — backup continues in the background\n"
                            "• Keep open — go back to watching progress\n"
                            "• Quit anyway — cancels the running backups")
                 .arg(minimizeLabel == QStringLiteral("Minimize to Tray") ? QStringLiteral("Minimize to tray")
                                                                          : QStringLiteral("Minimize")),
             true);
  // The answer values don't follow the button order: this first button returns 2 and the next
  // returns 0. Callers must compare with the enum, not with a position.
  d->addButton(QStringLiteral("Quit Anyway"), closeQuit, QStringLiteral("danger"));
  d->addButton(QStringLiteral("Keep Open"), closeKeepOpen);
  d->addButton(minimizeLabel, closeMinimize, QStringLiteral("filled"), QStringLiteral("arrow_downward"));
  return d;
}

// Unlike the one-time offer, this has three answers, so "Stay Open" can be told apart from a
// lasting refusal.
DecisionDialog* makeServiceInstallPrompt() {
  auto* d = new DecisionDialog(QStringLiteral("serviceInstallPrompt"), QStringLiteral("Schedule Won't Run"));
  d->setTitleIcon(QStringLiteral("schedule"), AppTheme::warning());
  d->setFixedWidth(460);
  d->addText(QStringLiteral("You have scheduled backups configured, but the Corvane background service isn't "
                            "installed yet."));
  d->addText(QStringLiteral("Without the service, your schedule only fires while the app is open. Install the "
                            "service so backups continue when the app is closed, you log out, or you reboot."),
             true);
#ifdef _WIN32
  d->addText(QStringLiteral("Installing requires Windows admin permission (UAC prompt)."), true, 12);
#else
  d->addText(serviceInstallNeeds(), true, 12);  // no UAC prompt here
#endif
  d->addButton(QStringLiteral("Don't Ask Again"), promptDontAsk, QStringLiteral("quiet"));
  d->addButton(QStringLiteral("Stay Open"), promptStayOpen);
  d->addButton(QStringLiteral("Install Service"), promptInstallNow, QStringLiteral("filled"), QStringLiteral("shield"));
  return d;
}

}  // namespace corvane::ui
