/*
 * Lets the user create an account with e-mail, password, data region and a passed captcha, or sign
 * in through Google. One card holds two views, the form and the "Check your email" confirmation;
 * both are built up front and one of them is hidden. Input and results change the page's fields,
 * and render() carries them over to the widgets, so a change shows after render() or setBusy().
 * Each request copies its input on the GUI thread, runs on the bridge and comes back to a callback
 * of the page. A finished request leads to the confirmation view, closes the page, or hands over
 * to a pushed LoginScreen.
 */
#include "ui/screens/login/sign_up_screen.h"

#include <QtCore/QDebug>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QScrollArea>
#include <QtGui/QAction>
#include <QtWidgets/QVBoxLayout>

#include <functional>

#include "ui/captcha/turnstile_captcha.h"
#include "ui/screens/login/account_dialogs.h"
#include "ui/screens/login/account_rules.h"
#include "ui/screens/login/account_widgets.h"
#include "ui/screens/login/failure_text.h"
#include "ui/screens/login/login_screen.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/strength_chip.h"

namespace corvane::ui {

namespace {

constexpr int kColumnWidth = 460;

// The terms' text beside its check box: wrapped, and a click on it toggles.
class TermsText : public QLabel {
 public:
  TermsText(const QString& text, std::function<void()> onClick) : QLabel(text), onClick_(std::move(onClick)) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setFont(AppTheme::font(13));
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  // The label's own handling runs first, then the callback. An empty callback is allowed and
  // leaves a plain label.
  void mouseReleaseEvent(QMouseEvent* event) override {
    QLabel::mouseReleaseEvent(event);
    if (onClick_) onClick_();
  }

 private:
  std::function<void()> onClick_;
};

// Makes a hidden, empty error line for a field; render() gives it its text and decides when it
// shows. It has no parent until the caller adds it to a layout, which then hands it to the page.
QLabel* fieldError(const QString& objectName) {
  auto* l = new QLabel;
  l->setObjectName(objectName);
  l->setFont(AppTheme::font(12));
  l->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::error().name()));
  l->hide();
  return l;
}

}  // namespace

SignUpScreen::SignUpScreen(PageContext& context, AccountSeams ports, QWidget* parent)
    : Page(context, QStringLiteral("screen.signUp"), parent), ports_(std::move(ports)) {
  setAccessibleName(QStringLiteral("Create your account"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, spacing::m);
  outer->setSpacing(0);
  const ScrollingColumn frame =
      makeAccountColumn(QStringLiteral("signUp"), QMargins(spacing::xl, 32, spacing::xl, 32), kColumnWidth, spacing::l);
  QVBoxLayout* col = frame.column;
  col->addWidget(makeBrandHeader(56));
  auto* box = new QFrame;
  box->setProperty("card", true);
  box->setObjectName(QStringLiteral("signUp.card"));
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setContentsMargins(spacing::xl, spacing::xl, spacing::xl, spacing::xl);
  // Both views are built before the first render(), because render() writes to widgets of the form
  // and of the confirmation alike and would meet unset pointers otherwise.
  form_ = buildForm();
  confirmation_ = buildConfirmation();
  confirmation_->hide();
  boxLayout->addWidget(form_);
  boxLayout->addWidget(confirmation_);
  col->addWidget(box);
  col->addStretch(1);
  // The scroll area takes all spare height, so the version line below it stays at the bottom edge
  // and does not scroll with the form.
  outer->addWidget(frame.area, 1);
  outer->addWidget(makeVersionLine(QStringLiteral("signUp.version")));
  render();
}

// The order of the calls is the order on screen, since each helper appends to the same layout. The
// helpers also set the member pointers that the connections and the tab order at the end rely on.
QWidget* SignUpScreen::buildForm() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("signUp.form"));
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing::s);
  addStepTitle(l, QStringLiteral("Create your account"), QStringLiteral("Start protecting your files in minutes."),
               QStringLiteral("signUp"));
  formError_ = new ErrorBanner(QStringLiteral("signUp.error"));
  l->addWidget(formError_);
  email_ = addLabelledField(l, QStringLiteral("Email"), QStringLiteral("signUp.email"));
  email_->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  l->addSpacing(spacing::xs);
  addPasswordFields(l);
  addRegionChoice(l);
  organization_ = addLabelledField(l, QStringLiteral("Organization name (optional)"), QStringLiteral("signUp.organization"));
  // The site address is read once, while the form is built, and serves both the terms' text and
  // the captcha page.
  const QString site = QString::fromStdString(state().settings().websiteUrl);
  addTerms(l, site);
  addCaptcha(l, site);
  addAccountButtons(l);

  // The organization is left out on purpose of the rule: it is optional and plays no part in
  // canSubmit(), so editing it neither clears an error nor needs a new render().
  for (QLineEdit* field : {email_, password_, confirm_}) {
    connect(field, &QLineEdit::textChanged, this, [this] { onFieldChanged(); });
  }
  // setTabOrder() places its second widget right after the first, so the pairs must be given from
  // front to back. The last pair takes Tab from the confirmation directly to the organization,
  // past the region buttons that lie between them on screen.
  setTabOrder(email_, password_);
  setTabOrder(password_, confirm_);
  setTabOrder(confirm_, organization_);
  return page;
}

// The password with its reveal action, hint, error and strength, and its confirmation.
void SignUpScreen::addPasswordFields(QVBoxLayout* l) {
  password_ = addLabelledField(l, QStringLiteral("Password"), QStringLiteral("signUp.password"), true);
  // Shows or hides the password and its confirmation together.
  reveal_ = password_->addAction(QIcon(iconPixmap(QStringLiteral("visibility"), 18, AppTheme::muted())),
                                 QLineEdit::TrailingPosition);
  reveal_->setObjectName(QStringLiteral("signUp.reveal"));
  // Flips the flag and leaves the rest to render(), which sets the echo mode of both fields
  // together with the icon and the tool tip, so they cannot disagree.
  connect(reveal_, &QAction::triggered, this, [this] {
    showPassword_ = !showPassword_;
    render();
  });
  auto* hint = new QLabel(QStringLiteral("At least 12 characters"));
  hint->setObjectName(QStringLiteral("signUp.passwordHint"));
  hint->setProperty("muted", true);
  hint->setFont(AppTheme::font(12));
  l->addWidget(hint);
  passwordError_ = fieldError(QStringLiteral("signUp.passwordError"));
  l->addWidget(passwordError_);
  chip_ = new StrengthChip;
  l->addWidget(chip_, 0, Qt::AlignLeft);
  l->addSpacing(spacing::xs);
  confirm_ = addLabelledField(l, QStringLiteral("Confirm password"), QStringLiteral("signUp.confirm"), true);
  confirmError_ = fieldError(QStringLiteral("signUp.confirmError"));
  l->addWidget(confirmError_);
  l->addSpacing(spacing::xs);
}

// "Data region": one radio button per region.
void SignUpScreen::addRegionChoice(QVBoxLayout* l) {
  auto* regionLabel = new QLabel(QStringLiteral("Data region"));
  regionLabel->setFont(AppTheme::font(13, QFont::DemiBold));
  l->addWidget(regionLabel);
  auto* regionRow = new QHBoxLayout;
  regionRow->setSpacing(spacing::l);
  // A button group is exclusive by default, so choosing one region releases the other.
  regions_ = new QButtonGroup(this);
  for (const auto& r : kRegions) {
    auto* radio = new QRadioButton(QString::fromUtf8(r.label));
    radio->setObjectName(QStringLiteral("signUp.region.") + QString::fromUtf8(r.code));
    // The click handler reads the region from this property, which keeps the code sent to the
    // backend apart from the label shown to the user.
    radio->setProperty("code", QString::fromUtf8(r.code));
    // Preselects the button whose code equals region_. Setting it here does not emit
    // buttonClicked, so until the user clicks, the region that is sent is the starting value of
    // region_.
    radio->setChecked(region_ == QString::fromUtf8(r.code));
    regions_->addButton(radio);
    regionRow->addWidget(radio);
  }
  regionRow->addStretch(1);
  connect(regions_, &QButtonGroup::buttonClicked, this, [this](QAbstractButton* b) {
    region_ = b->property("code").toString();
  });
  l->addLayout(regionRow);
  l->addSpacing(spacing::xs);
}

// The terms box, its text naming the site's terms and privacy addresses.
void SignUpScreen::addTerms(QVBoxLayout* l, const QString& site) {
  // Trailing slashes are removed because the text below adds its own: a site ending in "/" would
  // otherwise be shown with "//terms".
  QString base = site;
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  // A check box draws its text on one line and cuts what the column cannot
  // hold; the text (with the two addresses) wraps in a label beside it, and
  // a click on the text ticks the box as a click on a box's own text does.
  terms_ = new QCheckBox;
  terms_->setObjectName(QStringLiteral("signUp.terms"));
  // The box has no text of its own, so a screen reader needs this name to say what is being agreed
  // to.
  terms_->setAccessibleName(QStringLiteral("I agree to the Terms of Service and Privacy Policy"));
  // Agreement is one of the conditions for sending, so each change has to go through render() to
  // enable or disable "Create Account". A click on the text beside the box toggles it and arrives
  // here as well.
  connect(terms_, &QCheckBox::toggled, this, [this] { render(); });
  auto* termsText = new TermsText(
      QStringLiteral("I agree to the Terms of Service and Privacy Policy (%1/terms, %1/privacy)").arg(base),
      [this] { terms_->toggle(); });
  termsText->setObjectName(QStringLiteral("signUp.termsText"));
  auto* termsRow = new QHBoxLayout;
  termsRow->setContentsMargins(0, 0, 0, 0);
  termsRow->setSpacing(spacing::s);
  termsRow->addWidget(terms_, 0, Qt::AlignTop);
  termsRow->addWidget(termsText, 1);
  l->addSpacing(spacing::xs);
  l->addLayout(termsRow);
}

// The captcha; its answer is held until the form is sent.
void SignUpScreen::addCaptcha(QVBoxLayout* l, const QString& site) {
  captcha_ = new TurnstileCaptcha(context(), ports_.webView, captchaPageUrl(site));
  // Holding the token is what completes the form: render() asks canSubmit() again and may enable
  // the button.
  connect(captcha_, &TurnstileCaptcha::passed, this, [this](const QString& token) {
    captchaToken_ = token.toStdString();
    render();
  });
  // A failed check drops any token held from before, so the button is disabled again, and says why
  // in the banner.
  connect(captcha_, &TurnstileCaptcha::failed, this, [this] {
    captchaToken_.reset();
    error_ = texts::captchaFailed;
    render();
  });
  // An expired answer is dropped without an error text, as the user merely has to pass the check
  // again. A request already under way is not affected, because handleSubmit() has taken its own
  // copy of the token.
  connect(captcha_, &TurnstileCaptcha::expired, this, [this] {
    captchaToken_.reset();
    render();
  });
  l->addSpacing(spacing::xs);
  l->addWidget(captcha_);
}

// "Create Account", Google, and the way back to the sign-in page.
void SignUpScreen::addAccountButtons(QVBoxLayout* l) {
  create_ = new BusyButton(context().bridge, QStringLiteral("Create Account"), QStringLiteral("signUp.submit"));
  create_->setProperty("filled", true);
  create_->setFixedHeight(44);
  connect(create_, &QPushButton::clicked, this, [this] { handleSubmit(); });
  l->addSpacing(spacing::s);
  l->addWidget(create_);
  l->addWidget(makeOrDivider());
  google_ = makeGoogleButton(context().bridge, QStringLiteral("signUp.google"));
  connect(google_, &QPushButton::clicked, this, [this] { handleGoogleSignIn(); });
  l->addWidget(google_);
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  row->addStretch(1);
  auto* q = new QLabel(QStringLiteral("Already have an account?"));
  q->setProperty("muted", true);
  row->addWidget(q);
  auto* logIn = makeLinkButton(QStringLiteral("Log in"), QStringLiteral("signUp.logIn"));
  connect(logIn, &QPushButton::clicked, this, [this] { context().presenter.closePage(this); });
  logIn_ = logIn;
  row->addWidget(logIn);
  row->addStretch(1);
  l->addLayout(row);
}

// Built together with the form but hidden until a sign-up needs its address confirmed. The
// sentence naming the address stays empty here; render() fills it in once sent_ is set.
QWidget* SignUpScreen::buildConfirmation() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("signUp.confirmation"));
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(0, spacing::s, 0, 0);
  l->setSpacing(spacing::m);
  auto* circle = new QLabel;
  circle->setFixedSize(72, 72);
  circle->setAlignment(Qt::AlignCenter);
  circle->setPixmap(iconPixmap(QStringLiteral("mark_email_read"), 36, AppTheme::success()));
  // A radius of 36 is half of the fixed 72 pixels, which turns the square label into a circle.
  circle->setStyleSheet(QStringLiteral("background: rgba(34, 197, 94, 30); border-radius: 36px;"));
  circle->setAccessibleName(QStringLiteral("Email sent"));
  l->addWidget(circle, 0, Qt::AlignHCenter);
  auto* title = new QLabel(QStringLiteral("Check your email"));
  title->setObjectName(QStringLiteral("signUp.confirmation.title"));
  title->setFont(AppTheme::font(22, QFont::Bold));
  l->addWidget(title, 0, Qt::AlignHCenter);
  sentText_ = new QLabel;
  sentText_->setObjectName(QStringLiteral("signUp.confirmation.text"));
  sentText_->setTextFormat(Qt::PlainText);
  sentText_->setWordWrap(true);
  sentText_->setAlignment(Qt::AlignHCenter);
  sentText_->setFont(AppTheme::font(14));
  l->addWidget(sentText_);
  confirmationError_ = new ErrorBanner(QStringLiteral("signUp.confirmation.error"));
  l->addWidget(confirmationError_);
  auto* back = new QPushButton(QStringLiteral("Back to Login"));
  back->setObjectName(QStringLiteral("signUp.back"));
  back->setProperty("filled", true);
  back->setFixedHeight(44);
  back->setIcon(QIcon(iconPixmap(QStringLiteral("arrow_back"), 18, Qt::white)));
  connect(back, &QPushButton::clicked, this, [this] { context().presenter.closePage(this); });
  back_ = back;
  l->addWidget(back);
  resend_ = new BusyButton(context().bridge, QStringLiteral("Resend verification email"), QStringLiteral("signUp.resend"));
  resend_->setFlat(true);
  resend_->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
  resend_->setIcon(QIcon(iconPixmap(QStringLiteral("send"), 18, AppTheme::brand())));
  connect(resend_, &QPushButton::clicked, this, [this] { handleResend(); });
  l->addWidget(resend_, 0, Qt::AlignHCenter);
  return page;
}

// Collects the current state of the widgets for the rule in account_rules.h. The call is qualified
// with ui:: because this member hides the free function of the same name. It reads the widgets
// directly, so it must not run before the form is built.
bool SignUpScreen::canSubmit() const {
  return ui::canSubmit(SignUpForm{.busy = busy_,
                                  .email = email_->text(),
                                  .password = password_->text(),
                                  .confirmation = confirm_->text(),
                                  .agreedToTerms = terms_->isChecked(),
                                  .hasCaptchaToken = captchaToken_.has_value()});
}

// An edit makes the last error out of date, so it is cleared along with the new check of the form.
void SignUpScreen::onFieldChanged() {
  error_.clear();
  render();
}

// Brings the widgets in line with the page's fields and can be repeated at will. It does not
// change the fields, so a caller sets everything it needs first and renders once; a state set
// afterwards would wait for the next call.
void SignUpScreen::render() {
  const QString password = password_->text();
  passwordError_->setText(QStringLiteral("Password must be at least 12 characters"));
  // An empty field is not reported, so an untouched form shows no errors. With 11 characters the
  // line appears, with the twelfth it goes away.
  passwordError_->setVisible(!password.isEmpty() && password.size() < 12);
  confirmError_->setText(QStringLiteral("Passwords do not match"));
  confirmError_->setVisible(!confirm_->text().isEmpty() && confirm_->text() != password);
  chip_->setLevel(estimatePasswordStrength(password));
  const auto echo = showPassword_ ? QLineEdit::Normal : QLineEdit::Password;
  password_->setEchoMode(echo);
  confirm_->setEchoMode(echo);
  const QString tip = showPassword_ ? QStringLiteral("Hide") : QStringLiteral("Show");
  reveal_->setToolTip(tip);
  reveal_->setText(tip);
  reveal_->setIcon(QIcon(iconPixmap(showPassword_ ? QStringLiteral("visibility_off") : QStringLiteral("visibility"), 18,
                                    AppTheme::muted())));
  // There is one error text and a banner in each view. sent_ sends the text to the banner that is
  // visible and empties the other, so a failed resend never writes into the hidden form.
  formError_->setMessage(sent_ ? QString() : error_);
  confirmationError_->setMessage(sent_ ? error_ : QString());
  create_->setBusy(busy_);
  // Depends on the whole form, whereas the Google button beside it needs no field and just follows
  // busy_.
  create_->setEnabled(canSubmit());
  google_->setBusy(busy_);
  logIn_->setEnabled(!busy_);
  back_->setEnabled(!busy_);
  resend_->setBusy(busy_);
  if (sent_) {
    // handleSubmit() sets sentEmail_ along with sent_, so the address is normally there; the
    // fallback keeps the sentence readable without one.
    sentText_->setText(QStringLiteral("We've sent a verification email to ") +
                       sentEmail_.value_or(QStringLiteral("your address")) +
                       QStringLiteral(". Click the link in that email to complete signup, then return here to log in."));
  }
}

void SignUpScreen::setBusy(bool busy) {
  busy_ = busy;
  render();
}

// Asks the seam for a client made from the settings as they are now, and throws StateError when no
// factory was given. Callers therefore call it inside a try block and before going to the bridge,
// so that such a failure ends in the same error text as a failed request.
std::shared_ptr<SupabaseAuth> SignUpScreen::makeAuth() {
  if (!ports_.auth) throw StateError("Account backend address is not configured");
  return ports_.auth(state().settings());
}

// Sends the sign-up. The input is copied into plain values first, because the work runs on the
// bridge's executor, where widgets must not be touched.
void SignUpScreen::handleSubmit() {
  if (!canSubmit()) return;
  error_.clear();
  setBusy(true);
  // The token is good for one attempt, so it is copied and then cleared at once. The copy has to
  // come first, and the check at the top has to have passed, since an empty optional must not be
  // read.
  const std::string token = *captchaToken_;
  captchaToken_.reset();
  const std::string email = email_->text().trimmed().toStdString();
  const std::string password = password_->text().toStdString();
  const std::optional<std::string> organization = organizationToSend(organization_->text());
  const std::string region = region_.toStdString();
  // Shared by the failures before and after the request. The token is gone in either case, so the
  // captcha is reset for a new one. The error is set before setBusy(false), whose render() then
  // shows it and unlocks the page in one go.
  auto fail = [this](std::exception_ptr error) {
    error_ = failureText(error, QStringLiteral("Sign up failed: "));
    qWarning().noquote() << "SignUpScreen: sign-up failed:" << error_;
    captcha_->reset();
    setBusy(false);
  };
  std::shared_ptr<SupabaseAuth> auth;
  try {
    auth = makeAuth();
  } catch (...) {
    fail(std::current_exception());
    return;
  }
  // The executor writes the result and the callback reads it afterwards. Shared ownership keeps it
  // valid when the page is closed meanwhile and the callback never runs.
  auto result = std::make_shared<SignUpResult>();
  context().bridge.call(
      [auth, token, email, password, organization, region, result] {
        *result = auth->signUp(token, email, organization, password, region);
      },
      this, [this, result, email, fail](std::exception_ptr error) {
        if (error) return fail(error);
        if (result->needsConfirmation) {
          sent_ = true;
          // Prefers the address the backend reports and falls back to the typed one when that is
          // empty. It is set before the signal below, which reads it.
          sentEmail_ = QString::fromStdString(result->email.empty() ? email : result->email);
          emit accountCreated(*sentEmail_);
          form_->hide();
          confirmation_->show();
          // Comes last, because its render() needs sent_ and sentEmail_ to fill in the text of the
          // view that has just been shown.
          setBusy(false);
          return;
        }
        // The tokens of such a sign-up are not kept: the user signs in.
        emit accountCreated(QString::fromStdString(result->email.empty() ? email : result->email));
        // The message goes through the presenter and not into a banner, since the page that would
        // hold the banner closes next. For the same reason busy_ stays set on this path.
        context().presenter.showMessage(texts::accountCreated, MessageKind::success);
        context().presenter.closePage(this);
      });
}

// Asks for the confirmation mail again, for the address kept from the sign-up rather than the text
// of the form. Without such an address, or during another request, it does nothing.
void SignUpScreen::handleResend() {
  if (!sentEmail_ || busy_) return;
  error_.clear();
  setBusy(true);
  const QString address = *sentEmail_;
  auto fail = [this](std::exception_ptr error) {
    error_ = failureText(error, QStringLiteral("Could not resend email: "));
    // sent_ is already true here, so this render() puts the error into the confirmation's banner.
    setBusy(false);
  };
  std::shared_ptr<SupabaseAuth> auth;
  try {
    auth = makeAuth();
  } catch (...) {
    fail(std::current_exception());
    return;
  }
  context().bridge.call([auth, to = address.toStdString()] { auth->resendConfirmationEmail(to); }, this,
                        [this, address, fail](std::exception_ptr error) {
                          if (error) return fail(error);
                          context().presenter.showMessage(QStringLiteral("Verification email re-sent to ") + address,
                                                          MessageKind::success);
                          setBusy(false);
                        });
}

// Signs in through Google in place of the form, whose fields it does not read. While it waits,
// busy_ keeps the page's other requests from starting.
void SignUpScreen::handleGoogleSignIn() {
  if (busy_) return;
  error_.clear();
  setBusy(true);
  auto fail = [this](std::exception_ptr error) {
    error_ = failureText(error, QStringLiteral("Google sign-in failed: "));
    setBusy(false);
  };
  std::shared_ptr<SupabaseAuth> auth;
  try {
    auth = makeAuth();
  } catch (...) {
    fail(std::current_exception());
    return;
  }
  auto result = std::make_shared<AuthResult>();
  // Copied here so that the work on the executor does not have to reach into the page, which may
  // be closed by then.
  const auto timeout = ports_.googleTimeout;
  context().bridge.call([auth, result, timeout] { *result = auth->signInWithGoogle(timeout); }, this,
                        [this, result, fail](std::exception_ptr error) {
                          if (error) return fail(error);
                          try {
                            // Stores the session back on the GUI thread. An exception here is
                            // treated like a failed sign-in, and the page stays open with its
                            // text.
                            state().login(result->accessToken, result->email, result->refreshToken, result->userId);
                          } catch (...) {
                            return fail(std::current_exception());
                          }
                          // A fresh sign-in page of its own takes over: it opens at
                          // registration, since a token is now stored without a device id.
                          PageContext& pages = context();
                          // The context reference and this copy of the seams are taken before the
                          // page closes, so nothing below has to read a member of a page that is
                          // on its way out.
                          const AccountSeams ports = ports_;
                          pages.presenter.closePage(this);
                          // Pushed with `true`, so that the new page outlives the change of the
                          // root's home when the device is registered and can go on to the
                          // encryption step.
                          pages.presenter.push(new LoginScreen(pages, ports, true), QStringLiteral("Sign in"));
                        });
}

}  // namespace corvane::ui
