/*
 * Implements three dialogs around account access: asking for a password reset, choosing a data
 * region, and confirming a registered device. The first two follow the same path: a click checks
 * the in-progress flag, puts the controls into a busy state and passes two functions to the
 * bridge. The first function does the request with copied values only; the second, given the
 * dialog as context, ends the busy state and shows either the failure or the next step. A failure
 * leaves the dialog open for another try. The welcome dialog sends nothing and is only built and
 * returned.
 */
#include "ui/screens/login/account_dialogs.h"

#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

#include "api/api_exception.h"
#include "api/supabase_auth.h"
#include "ui/bridge/app_state_bridge.h"
#include "ui/screens/login/account_rules.h"
#include "ui/screens/login/account_widgets.h"
#include "ui/screens/login/failure_text.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

namespace {

// The returned row has no parent; the caller must add it to a layout, which then owns it. The
// title takes the stretch, so the icon keeps its own width.
QHBoxLayout* titleRow(const QString& icon, const QString& title, const QString& objectName) {
  auto* row = new QHBoxLayout;
  row->setSpacing(spacing::m);
  row->addWidget(iconLabel(icon, 28, AppTheme::brand()));
  auto* t = new QLabel(title);
  t->setObjectName(objectName);
  t->setFont(AppTheme::font(18, QFont::Bold));
  row->addWidget(t, 1);
  return row;
}

}  // namespace

// Builds both views up front in a stack, with the request view as page 0 and the sent view as page
// 1. The bridge is held by reference and must outlive the dialog. The service pointer may be null;
// that is only checked when a request runs.
ForgotPasswordDialog::ForgotPasswordDialog(AppStateBridge& bridge, std::shared_ptr<SupabaseAuth> auth,
                                           const QString& email, QWidget* parent)
    : QDialog(parent), bridge_(bridge), auth_(std::move(auth)) {
  setObjectName(QStringLiteral("forgotPassword"));
  setWindowTitle(QStringLiteral("Reset your password"));
  setAccessibleName(QStringLiteral("Reset your password"));
  setStyleSheet(QStringLiteral("QDialog { background: white; }"));
  setMinimumWidth(440);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(spacing::xl, spacing::xl, spacing::xl, spacing::l);
  views_ = new QStackedWidget;
  outer->addWidget(views_);

  // Request view.
  auto* request = new QWidget;
  request->setObjectName(QStringLiteral("forgotPassword.request"));
  auto* r = new QVBoxLayout(request);
  r->setContentsMargins(0, 0, 0, 0);
  r->setSpacing(spacing::m);
  r->addLayout(titleRow(QStringLiteral("lock_reset"), QStringLiteral("Reset your password"),
                        QStringLiteral("forgotPassword.title")));
  r->addWidget(
      muted(wrappedLabel(QStringLiteral("Enter the email address you used to sign up. We'll send you a link to set a "
                                        "new password."),
                         14)));
  email_ = addLabelledField(r, QStringLiteral("Email"), QStringLiteral("forgotPassword.email"));
  email_->setText(email);
  email_->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  error_ = named(wrappedLabel(QString(), 13), QStringLiteral("forgotPassword.error"));
  error_->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::error().name()));
  error_->hide();
  AppTheme::keepRoomWhenHidden(error_);
  r->addWidget(error_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel_ = named(pushButton(QStringLiteral("Cancel")), QStringLiteral("forgotPassword.cancel"));
  // Cancel ends with Rejected, while "Done" on the sent view ends with Accepted, so the result
  // tells the caller which view the user left by button.
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel_);
  sendButton_ = new BusyButton(bridge, QStringLiteral("Send reset link"), QStringLiteral("forgotPassword.send"));
  sendButton_->setProperty("filled", true);
  sendButton_->setIcon(QIcon(iconPixmap(QStringLiteral("send"), 18, Qt::white)));
  // Lets Return in the address field send the request without reaching for the button.
  sendButton_->setDefault(true);
  connect(sendButton_, &QPushButton::clicked, this, [this] { send(); });
  buttons->addWidget(sendButton_);
  r->addLayout(buttons);
  views_->addWidget(request);

  // Sent view.
  auto* sent = new QWidget;
  sent->setObjectName(QStringLiteral("forgotPassword.sent"));
  auto* s = new QVBoxLayout(sent);
  s->setContentsMargins(0, 0, 0, 0);
  s->setSpacing(spacing::m);
  s->addLayout(titleRow(QStringLiteral("mark_email_read"), QStringLiteral("Check your email"),
                        QStringLiteral("forgotPassword.sentTitle")));
  sentText_ = named(wrappedLabel(QString(), 14), QStringLiteral("forgotPassword.sentText"));
  s->addWidget(sentText_);
  s->addWidget(muted(
      wrappedLabel(QStringLiteral("Didn't receive it? Check your spam folder, or try again in a few minutes (reset "
                                  "emails are rate-limited per address)."),
                   12)));
  auto* doneRow = new QHBoxLayout;
  doneRow->addStretch(1);
  auto* done = new QPushButton(QStringLiteral("Done"));
  done->setObjectName(QStringLiteral("forgotPassword.done"));
  done->setProperty("filled", true);
  connect(done, &QPushButton::clicked, this, &QDialog::accept);
  doneRow->addWidget(done);
  s->addLayout(doneRow);
  s->addStretch(1);
  views_->addWidget(sent);
  // Set after both views are in the stack, when these widgets belong to the dialog's window;
  // setTabOrder() needs both of its widgets in the same window.
  setTabOrder(email_, cancel_);
  setTabOrder(cancel_, sendButton_);
  email_->setFocus();
}

// The one place that switches between idle and busy, so the flag and the three controls cannot
// drift apart. The caption is emptied while busy and restored afterwards.
void ForgotPasswordDialog::setSending(bool sending) {
  sending_ = sending;
  email_->setEnabled(!sending);
  cancel_->setEnabled(!sending);
  sendButton_->setBusy(sending);
  sendButton_->setText(sending ? QString() : QStringLiteral("Send reset link"));
}

// Checks the address, then asks for the reset link through the bridge. A rejected address shows
// its message and returns before the busy state begins, so nothing has to be undone.
void ForgotPasswordDialog::send() {
  if (sending_) return;
  const QString address = email_->text().trimmed();
  // Looser than looksLikeEmail(): after trimming, " a@b " passes as "a@b", although it has no dot.
  // An empty field and "ab" are refused.
  if (address.isEmpty() || !address.contains(QLatin1Char('@'))) {
    error_->setText(texts::invalidResetEmail);
    error_->show();
    return;
  }
  error_->hide();
  error_->clear();
  setSending(true);
  // The request function gets its own shared pointer and string, so it never reads the dialog's
  // members and the service stays alive until the call is over.
  auto auth = auth_;
  const std::string to = address.toStdString();
  bridge_.call(
      [auth, to] {
        // A missing service is raised as an exception so that it can be worded by failureText() in
        // the same way as a failed request.
        if (!auth) throw StateError("Account backend address is not configured");
        auth->requestPasswordReset(to);
      },
      this, [this, address](std::exception_ptr error) {
        // Runs for success and failure alike and before the outcome is examined; otherwise a
        // failed attempt would leave the field and Cancel disabled.
        setSending(false);
        if (error) {
          error_->setText(failureText(error, QStringLiteral("Could not send reset email: ")));
          error_->show();
          return;
        }
        // Uses the address captured at the time of sending, which is the trimmed one the request
        // was made for. The wording leaves open whether an account exists.
        sentText_->setText(QStringLiteral("If an account exists for ") + address +
                           QStringLiteral(", we've sent a password-reset link. Click it on this computer or any other "
                                          "browser to set a new password — then return here to sign in."));
        // Page 1 is the sent view because it was added second. Nothing in this class returns to
        // page 0, so another attempt needs a new dialog.
        views_->setCurrentIndex(1);
      });
}

// The token is kept as a member because each attempt passes it again. Here too the bridge is a
// reference that must outlive the dialog, and a null service is noticed only when saving.
CompleteAccountDialog::CompleteAccountDialog(AppStateBridge& bridge, std::shared_ptr<SupabaseAuth> auth,
                                             std::string token, QWidget* parent)
    : DecisionDialog(QStringLiteral("completeAccount"), QStringLiteral("Welcome to Corvane"), parent),
      bridge_(bridge),
      auth_(std::move(auth)),
      token_(std::move(token)) {
  setTitleIcon(QStringLiteral("public"), AppTheme::brand());
  setMinimumWidth(460);
  addText(QStringLiteral("Choose where your account's data is stored. You can change this later from Settings."),
          true);
  auto* label = new QLabel(QStringLiteral("Data region"));
  label->setFont(AppTheme::font(13, QFont::DemiBold));
  body()->addSpacing(spacing::s);
  body()->addWidget(label);
  regions_ = new QComboBox;
  regions_->setObjectName(QStringLiteral("completeAccount.region"));
  regions_->setAccessibleName(QStringLiteral("Data region"));
  // The label is what the user sees and the code travels along as item data, which is where
  // region() reads it.
  for (const auto& r : kRegions) regions_->addItem(QString::fromUtf8(r.label), QString::fromUtf8(r.code));
  // Depends on the order of kRegions: index 0 is "us", 1 is "ca" and 2 is "eu". Reordering that
  // table changes the region preselected here.
  regions_->setCurrentIndex(1);  // Canada
  label->setBuddy(regions_);
  body()->addWidget(regions_);
  error_ = named(wrappedLabel(QString(), 13), QStringLiteral("completeAccount.error"));
  error_->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::error().name()));
  error_->hide();
  AppTheme::keepRoomWhenHidden(error_);
  body()->addWidget(error_);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  continue_ = new BusyButton(bridge, QStringLiteral("Continue"), QStringLiteral("completeAccount.continue"));
  continue_->setProperty("filled", true);
  continue_->setIcon(QIcon(iconPixmap(QStringLiteral("check"), 18, Qt::white)));
  continue_->setMinimumWidth(140);
  connect(continue_, &QPushButton::clicked, this, [this] { save(); });
  row->addWidget(continue_);
  body()->addSpacing(spacing::s);
  body()->addLayout(row);
}

QString CompleteAccountDialog::region() const { return regions_->currentData().toString(); }

// Saves the chosen region and closes the dialog only if that succeeds. The flag is set before
// anything else, so a second click during the request returns at once.
void CompleteAccountDialog::save() {
  if (saving_) return;
  saving_ = true;
  error_->hide();
  regions_->setEnabled(false);
  continue_->setBusy(true);
  continue_->setText(QStringLiteral("Saving…"));
  auto auth = auth_;
  const std::string token = token_;
  // The local variable hides the member function of the same name even within its own initializer,
  // so "this->" is required. The region is read here, before the request function runs, so that
  // function needs no access to the combo box.
  const std::string region = this->region().toStdString();
  bridge_.call(
      [auth, token, region] {
        if (!auth) throw StateError("Account backend address is not configured");
        auth->completeOnboarding(token, region);
      },
      this, [this](std::exception_ptr error) {
        // Cleared before the outcome is examined, so that after a failure the user can change the
        // region and press the button again.
        saving_ = false;
        continue_->setBusy(false);
        regions_->setEnabled(true);
        if (!error) {
          // Closes with Accepted, which tells the caller that the region has been stored.
          accept();
          return;
        }
        error_->setText(failureText(error, QStringLiteral("Could not save: ")));
        error_->show();
      });
}

// Returns a dialog created without a parent argument and not yet shown; showing it and managing
// its lifetime are left to the caller.
DecisionDialog* makeWelcomeDialog(const QString& deviceName) {
  auto* dialog = new DecisionDialog(QStringLiteral("deviceRegistered"), QStringLiteral("Device Registered"));
  dialog->setTitleIcon(QStringLiteral("check_circle"), AppTheme::success());
  dialog->setMaximumWidth(420 + 2 * spacing::xl);
  dialog->addText(QStringLiteral("Welcome — \"") + deviceName + QStringLiteral("\" has been registered to your account."));
  dialog->addText(QStringLiteral("Backup sets created on this device will sync across all your devices automatically — "
                                 "see the \"Your Devices\" section on the Dashboard. Cloud backups taken here can be "
                                 "restored from any other device on your account."),
                  true, 12);
  dialog->addButton(QStringLiteral("Got it"), QDialog::Accepted, QStringLiteral("filled"));
  return dialog;
}

}  // namespace corvane::ui
