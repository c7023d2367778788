/*
 * Builds the sign-in page, one card holding three steps (sign-in, device registration,
 * encryption), and keeps its controls in line with the page's state. All steps are created up
 * front, and setStep() shows one at a time. The step, busy flag, error text and captcha token are
 * plain members that render() turns into banners and button states, so a change to them shows only
 * after render() has run. The banner for a lost session follows the window's state through sync()
 * instead. The first time the page is shown, it posts an attempt to resume a stored session.
 */
#include "ui/screens/login/login_screen.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "services/keys/encryption_key_service.h"
#include "ui/captcha/turnstile_captcha.h"
#include "ui/screens/login/account_rules.h"
#include "ui/screens/login/account_widgets.h"
#include "ui/screens/login/sign_up_screen.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

namespace {

constexpr int kColumnWidth = 420;

// The dynamic property is there for style sheets to select on; the frame has no parent until a
// layout takes it in.
QFrame* card() {
  auto* c = new QFrame;
  c->setProperty("card", true);
  return c;
}

// Adds one row of caption and value and returns the value label, empty, for the caller to fill.
// The fixed caption width lines the values up across rows. The accessible name is the caption, so
// a screen reader can tell what the value belongs to.
QLabel* detailValue(QVBoxLayout* layout, const QString& label, const QString& objectName) {
  auto* row = new QHBoxLayout;
  auto* name = new QLabel(label);
  name->setFixedWidth(140);
  name->setProperty("muted", true);
  name->setFont(AppTheme::font(13));
  auto* value = named(textLabel(QString(), 13), objectName);
  value->setAccessibleName(label);
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(name);
  row->addWidget(value, 1);
  layout->addLayout(row);
  return value;
}

}  // namespace

// buildViews() must come first, since sync() and render() work on the widgets it creates.
LoginScreen::LoginScreen(PageContext& context, AccountSeams ports, bool pushed, QWidget* parent)
    : Page(context, QStringLiteral("screen.login"), parent), ports_(std::move(ports)), pushed_(pushed) {
  setAccessibleName(QStringLiteral("Sign in"));
  // Lets a pushed page stay open when the window's home is replaced, which happens once the device
  // is registered and the encryption step may still be ahead.
  if (pushed_) setProperty("keepOverNewHome", true);
  buildViews();
  sync();
  render();
}

LoginScreen::~LoginScreen() = default;

void LoginScreen::buildViews() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, spacing::m);
  outer->setSpacing(0);
  const ScrollingColumn frame = makeAccountColumn(
      QStringLiteral("login"), QMargins(spacing::xl, spacing::m, spacing::xl, spacing::m), kColumnWidth, spacing::m);
  frame.area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  QVBoxLayout* col = frame.column;
  // Together with the stretch below the card, this centres the content vertically when there is
  // room to spare.
  col->addStretch(1);
  col->addWidget(makeBrandHeader(64));

  // The lost-session banner.
  auto* expired = new QFrame;
  expired->setObjectName(QStringLiteral("login.expired"));
  // The dot in the object name has to be escaped: without the backslash the selector would mean an
  // object named "login" of class "expired", and the style would not apply.
  expired->setStyleSheet(QStringLiteral("QFrame#login\\.expired { background: #FFFBEB; border: 1px solid #FCD34D;"
                                        " border-radius: 8px; }"));
  expired->setAccessibleName(texts::sessionExpired);
  auto* er = new QHBoxLayout(expired);
  er->setContentsMargins(12, 8, 6, 8);
  er->setSpacing(8);
  er->addWidget(iconLabel(QStringLiteral("lock_clock"), 20, AppTheme::warning()), 0, Qt::AlignTop);
  auto* expiredText = new QLabel(texts::sessionExpired);
  expiredText->setObjectName(QStringLiteral("login.expired.text"));
  expiredText->setWordWrap(true);
  expiredText->setFont(AppTheme::font(13));
  er->addWidget(expiredText, 1);
  auto* close = new QToolButton;
  close->setObjectName(QStringLiteral("login.expired.close"));
  close->setAccessibleName(QStringLiteral("Dismiss"));
  close->setToolTip(QStringLiteral("Dismiss"));
  close->setAutoRaise(true);
  close->setIcon(QIcon(iconPixmap(QStringLiteral("close"), 16, AppTheme::ink())));
  // Clears only the window's flag. The banner's visibility is set in sync(), which reads that
  // flag.
  connect(close, &QToolButton::clicked, this, [this] { state().clearAuthExpired(); });
  er->addWidget(close, 0, Qt::AlignTop);
  expiredBanner_ = expired;
  expiredText_ = expiredText;
  col->addWidget(expired);

  auto* box = card();
  box->setObjectName(QStringLiteral("login.card"));
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setContentsMargins(spacing::xl, spacing::l + spacing::xs, spacing::xl, spacing::l + spacing::xs);
  // The positions must match the numeric values of Step, because setStep() uses the enum value as
  // the index into this array.
  stepPages_[0] = buildSignInStep();
  stepPages_[1] = buildDeviceRegisterStep();
  stepPages_[2] = buildEncryptionStep();
  // All steps share one layout; hidden widgets take no room in it, so the card fits the step that
  // is shown.
  for (QWidget* step : stepPages_) boxLayout->addWidget(step);
  col->addWidget(box);
  col->addStretch(1);
  outer->addWidget(frame.area, 1);
  outer->addWidget(makeVersionLine(QStringLiteral("login.version")));
  // Has to stay after the three build calls: it renders, and render() touches the banners and
  // buttons of every step, not just the visible one.
  setStep(Step::signIn);
}

// Creates the sign-in form and wires its controls. The captcha's signals do not sign in by
// themselves; they only set or drop captchaToken_, on which render() bases the state of the Sign
// In button.
QWidget* LoginScreen::buildSignInStep() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("login.step.signIn"));
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing::s);
  addStepTitle(l, QStringLiteral("Sign In"), QStringLiteral("Connect to Corvane cloud"), QStringLiteral("login"));
  signInError_ = new ErrorBanner(QStringLiteral("login.error"));
  l->addWidget(signInError_);
  email_ = addLabelledField(l, QStringLiteral("Email"), QStringLiteral("login.email"));
  // Only a hint to input methods such as on-screen keyboards; it does not check what is typed.
  email_->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  l->addSpacing(spacing::xs);
  password_ = addLabelledField(l, QStringLiteral("Password"), QStringLiteral("login.password"), true);
  // Return in the field does not go through the button, so a disabled button would not stop it;
  // the busy check has to be made here.
  connect(password_, &QLineEdit::returnPressed, this, [this] {
    if (!busy_) handleLogin();
  });
  l->addSpacing(spacing::s);
  // The address is worked out once, from the settings as they are when the page is built.
  captcha_ = new TurnstileCaptcha(context(), ports_.webView, captchaPageUrl(QString::fromStdString(state().settings().websiteUrl)));
  l->addWidget(captcha_);
  connect(captcha_, &TurnstileCaptcha::passed, this, [this](const QString& token) {
    captchaToken_ = token.toStdString();
    render();
  });
  // Dropping the token disables Sign In again, and setError() both shows the reason and renders.
  // Expiry below drops the token too, but without a message.
  connect(captcha_, &TurnstileCaptcha::failed, this, [this] {
    captchaToken_.reset();
    setError(texts::captchaFailed);
  });
  connect(captcha_, &TurnstileCaptcha::expired, this, [this] {
    captchaToken_.reset();
    render();
  });
  l->addSpacing(spacing::s);
  signIn_ = new BusyButton(context().bridge, QStringLiteral("Sign In"), QStringLiteral("login.signIn"));
  signIn_->setProperty("filled", true);
  signIn_->setFixedHeight(42);
  connect(signIn_, &QPushButton::clicked, this, [this] { handleLogin(); });
  l->addWidget(signIn_);
  l->addWidget(makeOrDivider());
  google_ = makeGoogleButton(context().bridge, QStringLiteral("login.google"));
  connect(google_, &QPushButton::clicked, this, [this] { handleGoogleSignIn(); });
  l->addWidget(google_);
  auto* forgot = makeLinkButton(QStringLiteral("Forgot password?"), QStringLiteral("login.forgotPassword"));
  connect(forgot, &QPushButton::clicked, this, [this] { showForgotPasswordDialog(); });
  forgot_ = forgot;
  l->addWidget(forgot, 0, Qt::AlignHCenter);
  auto* signUpRow = new QHBoxLayout;
  signUpRow->setSpacing(0);
  signUpRow->addStretch(1);
  auto* question = new QLabel(QStringLiteral("Don't have an account?"));
  question->setProperty("muted", true);
  signUpRow->addWidget(question);
  auto* signUp = makeLinkButton(QStringLiteral("Sign up"), QStringLiteral("login.signUp"));
  // The busy check keeps a new page from being pushed over a running sign-in. With this page as
  // the connection's context, the signal is cut off if this page is destroyed first.
  connect(signUp, &QPushButton::clicked, this, [this] {
    if (busy_) return;
    auto* page = new SignUpScreen(context(), ports_);
    // The address just registered is the one to sign in with.
    connect(page, &SignUpScreen::accountCreated, this, [this](const QString& email) {
      email_->setText(email);
      // A password typed earlier belonged to whatever address stood in the field before.
      password_->clear();
    });
    context().presenter.push(page, QStringLiteral("Create account"));
  });
  signUp_ = signUp;
  signUpRow->addWidget(signUp);
  signUpRow->addStretch(1);
  l->addLayout(signUpRow);
  // Must follow the addLayout() call above. Until then the sign-up link has no parent, and Qt can
  // only chain widgets that belong to the same window. Each call links one pair, so the pairs have
  // to be given in order.
  setTabOrder(email_, password_);
  setTabOrder(password_, signIn_);
  setTabOrder(signIn_, google_);
  setTabOrder(google_, forgot);
  setTabOrder(forgot, signUp);
  return page;
}

// The name and system rows stay empty here and are filled by setStep() on entering the step. The
// version is a constant, so its label is filled at once and not kept.
QWidget* LoginScreen::buildDeviceRegisterStep() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("login.step.deviceRegister"));
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing::s);
  addStepTitle(l, QStringLiteral("Register This Device"),
               QStringLiteral("This device will be registered with your Corvane account."), QStringLiteral("register"));
  registerError_ = new ErrorBanner(QStringLiteral("register.error"));
  l->addWidget(registerError_);
  deviceNameValue_ = detailValue(l, QStringLiteral("Device Name"), QStringLiteral("register.deviceName"));
  osValue_ = detailValue(l, QStringLiteral("Operating System"), QStringLiteral("register.os"));
  detailValue(l, QStringLiteral("Agent Version"), QStringLiteral("register.agent"))->setText(QLatin1String(kAppVersion));
  l->addSpacing(spacing::m);
  register_ = new BusyButton(context().bridge, QStringLiteral("Register Device"), QStringLiteral("register.submit"));
  register_->setProperty("filled", true);
  register_->setFixedHeight(44);
  register_->setIcon(QIcon(iconPixmap(QStringLiteral("devices"), 18, Qt::white)));
  connect(register_, &QPushButton::clicked, this, [this] { handleDeviceRegister(); });
  l->addWidget(register_);
  return page;
}

// Creates the passphrase form. The fields are checked in handleEncryptionSetup() on submitting,
// not while typing.
QWidget* LoginScreen::buildEncryptionStep() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("login.step.encryption"));
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing::s);
  addStepTitle(l, QStringLiteral("Set Up Encryption"),
               QStringLiteral("Choose a passphrase to encrypt your backups. Your data is encrypted on this device "
                              "before upload — Corvane never sees your files."),
               QStringLiteral("encryption"));
  encryptionError_ = new ErrorBanner(QStringLiteral("encryption.error"));
  l->addWidget(encryptionError_);
  passphrase_ = addLabelledField(l, QStringLiteral("Encryption Passphrase"), QStringLiteral("encryption.passphrase"), true);
  passphrase_->addAction(QIcon(iconPixmap(QStringLiteral("key"), 18, AppTheme::muted())), QLineEdit::LeadingPosition);
  auto* hint = new QLabel(texts::passphraseHint);
  hint->setObjectName(QStringLiteral("encryption.hint"));
  hint->setProperty("muted", true);
  hint->setWordWrap(true);
  hint->setFont(AppTheme::font(12));
  l->addWidget(hint);
  l->addSpacing(spacing::xs);
  confirm_ = addLabelledField(l, QStringLiteral("Confirm passphrase"), QStringLiteral("encryption.confirm"), true);
  confirm_->addAction(QIcon(iconPixmap(QStringLiteral("key"), 18, AppTheme::muted())), QLineEdit::LeadingPosition);
  // Return submits from the confirmation field only; in the first field the second entry is still
  // to come. As with the password, the busy check is needed because the button is bypassed.
  connect(confirm_, &QLineEdit::returnPressed, this, [this] {
    if (!busy_) handleEncryptionSetup();
  });
  auto* warn = new QFrame;
  warn->setObjectName(QStringLiteral("encryption.warning"));
  warn->setStyleSheet(QStringLiteral("QFrame#encryption\\.warning { background: #FFFBEB; border: 1px solid #FCD34D;"
                                     " border-radius: 8px; }"));
  auto* wl = new QHBoxLayout(warn);
  wl->setContentsMargins(12, 10, 12, 10);
  wl->setSpacing(8);
  wl->addWidget(iconLabel(QStringLiteral("warning"), 18, AppTheme::warning()), 0, Qt::AlignTop);
  auto* wt = new QLabel(QStringLiteral("Zero-knowledge encryption: If you lose your passphrase, your data cannot be "
                                       "recovered."));
  wt->setWordWrap(true);
  wt->setFont(AppTheme::font(13));
  wl->addWidget(wt, 1);
  l->addSpacing(spacing::xs);
  l->addWidget(warn);
  l->addSpacing(spacing::s);
  completeSetup_ = new BusyButton(context().bridge, QStringLiteral("Complete Setup"), QStringLiteral("encryption.submit"));
  completeSetup_->setProperty("filled", true);
  completeSetup_->setFixedHeight(44);
  completeSetup_->setIcon(QIcon(iconPixmap(QStringLiteral("lock"), 18, Qt::white)));
  connect(completeSetup_, &QPushButton::clicked, this, [this] { handleEncryptionSetup(); });
  l->addWidget(completeSetup_);
  setTabOrder(passphrase_, confirm_);
  setTabOrder(confirm_, completeSetup_);
  return page;
}

// Brings the lost-session banner in line with the window's state. It can run any number of times,
// and the null checks let it run without the banner's widgets.
void LoginScreen::sync() {
  if (expiredBanner_) expiredBanner_->setVisible(state().authExpired());
  // A sign-out of the window's own says why in its own words (this device
  // removed at the account), else the sign-in expired.
  if (expiredText_) {
    const std::optional<std::string>& why = state().signedOutBecause();
    const QString text = why ? QString::fromStdString(*why) : texts::sessionExpired;
    // Text and accessible name change together and only when the wording differs, so repeated
    // calls cause no needless updates.
    if (expiredText_->text() != text) {
      expiredText_->setText(text);
      expiredBanner_->setAccessibleName(text);
    }
  }
}

// Qt sends a show event each time the page becomes visible again, for instance after a page above
// it closes. The flag limits the resume attempt to the first one.
void LoginScreen::showEvent(QShowEvent* event) {
  Page::showEvent(event);
  if (shownOnce_) return;
  shownOnce_ = true;
  // After the first frame, as the page's start asks.
  QPointer<LoginScreen> self(this);
  // The page may be destroyed before the loop reaches this task, hence the guarded pointer in
  // place of a captured this.
  context().bridge.loop().post([self] {
    if (self) self->resumeIfAuthed();
  });
}

// Shows one step and hides the others; the loop bound must equal the number of step pages. error_
// is kept, so the final render() moves an existing message to the new step's banner unless the
// caller has cleared it first.
void LoginScreen::setStep(Step step) {
  step_ = step;
  const int index = static_cast<int>(step);
  for (int i = 0; i < 3; ++i) stepPages_[i]->setVisible(i == index);
  // Read on each entry to the step, so the rows show the state's current values rather than those
  // from when the page was built.
  if (step == Step::deviceRegister) {
    deviceNameValue_->setText(QString::fromStdString(state().deviceName()));
    osValue_->setText(QString::fromStdString(state().osVersion()));
  }
  render();
}

// Leaves error_ alone. Code that changes both can assign error_ first and then call this, which
// draws the two changes together.
void LoginScreen::setBusy(bool busy) {
  busy_ = busy;
  render();
}

void LoginScreen::setError(const QString& error) {
  error_ = error;
  render();
}

// Applies the members to the widgets and changes none of the members, so it can be called after
// any change. The one error text goes to the current step's banner while the other two get an
// empty message. While busy, the buttons of all steps are set, including the hidden ones, so a
// step shown in the middle of work already looks right.
void LoginScreen::render() {
  const QString shown = error_;
  signInError_->setMessage(step_ == Step::signIn ? shown : QString());
  registerError_->setMessage(step_ == Step::deviceRegister ? shown : QString());
  encryptionError_->setMessage(step_ == Step::encryptionSetup ? shown : QString());
  signIn_->setBusy(busy_);
  // Comes after setBusy() so that the captcha has the last word: idle without a token leaves Sign
  // In disabled, idle with a token enables it. Google sign-in below does not depend on the token.
  signIn_->setEnabled(!busy_ && captchaToken_.has_value());
  google_->setBusy(busy_);
  forgot_->setEnabled(!busy_);
  signUp_->setEnabled(!busy_);
  register_->setBusy(busy_);
  completeSetup_->setBusy(busy_);
}

// Throws StateError when the ports carry no client factory, so callers need to catch. The factory
// is called each time with the current settings, so changed settings count from the next request
// on.
std::shared_ptr<SupabaseAuth> LoginScreen::makeAuth() {
  if (!ports_.auth) throw StateError("Account backend address is not configured");
  return ports_.auth(state().settings());
}

// A service given in the ports takes the place of the shared instance. Callers pass its address to
// the worker, so it has to outlive any call under way.
EncryptionKeyService& LoginScreen::keys() { return ports_.keys ? *ports_.keys : EncryptionKeyService::instance(); }

// A token still pending from this sign-in wins over the stored one, which may be absent or belong
// to an earlier session. With neither, the result is an empty string rather than an error.
std::string LoginScreen::accessTokenForRequests() {
  if (pendingAccessToken_) return *pendingAccessToken_;
  return state().settings().accessToken.value_or("");
}

}  // namespace corvane::ui
