/*
 * Asks for a passphrase, checks it on submit and hands the result to a callback. The constructor
 * builds the widgets from top to bottom and connects them last; in `unlock` mode confirm_ and
 * meter_ stay null, and later steps test confirm_ to tell the modes apart. A submit passes through
 * passphraseRefusal: a refusal goes to the error box and leaves the dialog open, while an accepted
 * text is stored before the dialog ends with submittedCode. askPassphrase then reads that stored
 * text and passes it on.
 */
#include "ui/screens/encryption/passphrase_dialog.h"

#include <QtCore/QPointer>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <memory>

#include "ui/platform/presenter.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/tinted_box.h"

namespace corvane::ui {

namespace {

constexpr int kColumnWidth = 420;
// A line edit keeps 32,767 units unless told otherwise and drops the rest of
// a paste without a word, so a longer pass phrase would be set cut short and
// never match what the user keeps (or types at the command line). The limit
// is raised far past any pass phrase a person keeps.
constexpr int kFieldMaxLength = 1 << 20;
// Half of this is the corner radius, which gives the track fully round ends.
constexpr int kTrackHeight = 6;

}  // namespace

// The confirmation plays no part in `unlock` mode, so callers may pass an empty one there. A
// single blank is accepted for `unlock`, since only isEmpty() is tested.
std::optional<QString> passphraseRefusal(PassphraseDialogMode mode, const QString& passphrase,
                                         const QString& confirmation) {
  if (mode == PassphraseDialogMode::unlock) {
    if (passphrase.isEmpty()) return QStringLiteral("Enter your passphrase.");
    return std::nullopt;
  }
  return checkNewPassphrase(passphrase, confirmation);
}

// ---- StrengthMeter

StrengthMeter::StrengthMeter(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("passphrase.strength"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing::s);
  row->addStretch(1);  // the track is painted over this room
  label_ = new QLabel;
  label_->setObjectName(QStringLiteral("passphrase.strength.label"));
  label_->setFont(AppTheme::font(12, QFont::DemiBold));
  // Labels narrower than this all take the same width, so the track, which ends at the label's
  // left edge, keeps its length when the level changes.
  label_->setMinimumWidth(64);
  label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  row->addWidget(label_);
  setFixedHeight(20);
  // Has to come after label_ is created, because setLevel writes to it.
  setLevel(PasswordStrength::empty);
}

// Text, colour and accessible name are set at once, but the bar is drawn from level_ in
// paintEvent, so update() is needed to get it repainted.
void StrengthMeter::setLevel(PasswordStrength level) {
  level_ = level;
  label_->setText(strengthLabel(level));
  label_->setStyleSheet(QStringLiteral("color: %1;").arg(strengthColor(level).name()));
  setAccessibleName(QStringLiteral("Passphrase strength: ") + strengthLabel(level));
  update();
}

double StrengthMeter::fill() const {
  switch (level_) {
    case PasswordStrength::empty: return 0.0;
    case PasswordStrength::weak: return 0.33;
    case PasswordStrength::moderate: return 0.66;
    case PasswordStrength::strong: return 1.0;
  }
  // Reached only if level_ holds a value outside the enumerators; the bar is then drawn empty.
  return 0.0;
}

QString StrengthMeter::label() const { return label_->text(); }

void StrengthMeter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The track takes the room left of the label, less a gap. While the label still sits at x = 0,
  // before a layout pass, the difference is negative and is held at 0. Vertically the track is
  // centred: with a height of 20 it starts at (20 - 6) / 2 = 7.
  const int width = std::max(0, label_->geometry().left() - spacing::s);
  const QRectF track(0, (height() - kTrackHeight) / 2.0, width, kTrackHeight);
  p.setPen(Qt::NoPen);
  p.setBrush(AppTheme::border());
  p.drawRoundedRect(track, kTrackHeight / 2.0, kTrackHeight / 2.0);
  if (fill() > 0) {
    QRectF filled = track;
    // The filled part covers the left of the grey track: a track 300 wide at `moderate` gets 300 *
    // 0.66 = 198.
    filled.setWidth(track.width() * fill());
    p.setBrush(strengthColor(level_));
    p.drawRoundedRect(filled, kTrackHeight / 2.0, kTrackHeight / 2.0);
  }
}

// ---- PassphraseDialog

PassphraseDialog::PassphraseDialog(PassphrasePrompt prompt, QWidget* parent)
    : QDialog(parent), prompt_(std::move(prompt)) {
  setObjectName(QStringLiteral("encryption.passphraseDialog"));
  setWindowTitle(prompt_.title);
  setAccessibleName(prompt_.title);
  setStyleSheet(QStringLiteral("QDialog { background: white; } QLineEdit { lineedit-password-character: 8226; }"));

  QVBoxLayout* outer = buildTitle();
  auto* column = new QWidget;
  column->setFixedWidth(kColumnWidth);
  auto* body = new QVBoxLayout(column);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(spacing::s);
  buildDescription(body);
  QToolButton* reveal = buildField(body);
  QToolButton* confirmReveal = prompt_.mode == PassphraseDialogMode::setNew ? buildConfirmation(body) : nullptr;
  buildErrorBox(body);
  outer->addWidget(column);
  const Buttons buttons = buildButtons(outer);
  // Needs the fields and the meter in place, so it follows all the build steps.
  connectFields();

  // Focus order: the field, its reveal button, (the confirmation and its
  // reveal button,) Cancel, the confirm button.
  QWidget* previous = field_;
  // In `unlock` mode confirm_ and confirmReveal are null and skipped. `previous` moves on only
  // past real widgets, so the chain stays unbroken: field, reveal, Cancel, confirm.
  for (QWidget* next :
       std::initializer_list<QWidget*>{reveal, confirm_, confirmReveal, buttons.cancel, buttons.confirm}) {
    if (!next) continue;
    setTabOrder(previous, next);
    previous = next;
  }
  field_->setFocus();
}

QVBoxLayout* PassphraseDialog::buildTitle() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(spacing::xl, spacing::xl, spacing::xl, spacing::l);
  outer->setSpacing(spacing::m);
  // The dialog takes its content's size, so the error box grows it.
  outer->setSizeConstraint(QLayout::SetFixedSize);
  auto* title = new QLabel(prompt_.title);
  title->setObjectName(QStringLiteral("passphrase.title"));
  title->setTextFormat(Qt::PlainText);
  title->setFont(AppTheme::font(18, QFont::Bold));
  outer->addWidget(title);
  return outer;
}

void PassphraseDialog::buildDescription(QVBoxLayout* body) {
  auto* description = new QLabel(prompt_.description);
  description->setObjectName(QStringLiteral("passphrase.description"));
  description->setTextFormat(Qt::PlainText);
  description->setWordWrap(true);
  description->setFont(AppTheme::font(13));
  description->setProperty("muted", true);
  body->addWidget(description);
  body->addSpacing(spacing::xs);
}

QToolButton* PassphraseDialog::buildField(QVBoxLayout* body) {
  const bool setNew = prompt_.mode == PassphraseDialogMode::setNew;
  field_ = new QLineEdit;
  if (setNew) field_->setPlaceholderText(QStringLiteral("At least 12 characters"));
  return addSecretField(body, field_, setNew ? QStringLiteral("New passphrase") : QStringLiteral("Passphrase"),
                        QStringLiteral("passphrase.field"), QStringLiteral("passphrase.reveal"));
}

QToolButton* PassphraseDialog::buildConfirmation(QVBoxLayout* body) {
  meter_ = new StrengthMeter;
  body->addWidget(meter_);
  confirm_ = new QLineEdit;
  return addSecretField(body, confirm_, QStringLiteral("Confirm passphrase"), QStringLiteral("passphrase.confirm"),
                        QStringLiteral("passphrase.confirmReveal"));
}

// The title serves as both the visible label and the field's accessible name. The name must be set
// before revealButton runs, which builds its own "Show New passphrase" from it.
QToolButton* PassphraseDialog::addSecretField(QVBoxLayout* body, QLineEdit* field, const QString& title,
                                              const QString& name, const QString& revealName) {
  auto* label = textLabel(title, 13, QFont::DemiBold);
  body->addWidget(label);
  field->setObjectName(name);
  field->setAccessibleName(title);
  field->setEchoMode(QLineEdit::Password);
  field->setMaxLength(kFieldMaxLength);
  label->setBuddy(field);
  auto* row = new QHBoxLayout;
  row->setSpacing(spacing::xs);
  row->addWidget(field, 1);
  QToolButton* reveal = revealButton(field, revealName);
  row->addWidget(reveal);
  body->addLayout(row);
  return reveal;
}

void PassphraseDialog::buildErrorBox(QVBoxLayout* body) {
  errorBox_ = new TintedBox(AppTheme::error(), QStringLiteral("error_outline"));
  errorBox_->setObjectName(QStringLiteral("passphrase.error"));
  errorLabel_ = errorBox_->addText(QString(), AppTheme::error(), 12);
  errorLabel_->setObjectName(QStringLiteral("passphrase.error.text"));
  errorBox_->hide();
  // The hidden box still takes up its room, so a refusal can appear without pushing the buttons
  // down.
  AppTheme::keepRoomWhenHidden(errorBox_);
  body->addWidget(errorBox_);
}

PassphraseDialog::Buttons PassphraseDialog::buildButtons(QVBoxLayout* outer) {
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(spacing::s);
  buttons->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"));
  cancel->setObjectName(QStringLiteral("passphrase.cancel"));
  // Buttons in a QDialog are auto-default unless told otherwise, and Enter in a line edit would
  // then click one. With this off on both buttons, Enter acts only through the returnPressed
  // connections; otherwise Enter in the first field of `setNew` could end or submit the dialog
  // instead of moving on.
  cancel->setAutoDefault(false);
  // A label's own "&" ("Import & Continue") is shown, not taken as a mnemonic.
  auto* confirmButton = new QPushButton(QString(prompt_.confirmLabel).replace(QLatin1Char('&'), QStringLiteral("&&")));
  confirmButton->setObjectName(QStringLiteral("passphrase.submit"));
  // The accessible name takes the label with its single "&"; only the button's text needs it
  // doubled.
  confirmButton->setAccessibleName(prompt_.confirmLabel);
  confirmButton->setProperty("filled", true);
  confirmButton->setAutoDefault(false);
  buttons->addWidget(cancel);
  buttons->addWidget(confirmButton);
  outer->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(confirmButton, &QPushButton::clicked, this, &PassphraseDialog::submit);
  return {cancel, confirmButton};
}

void PassphraseDialog::connectFields() {
  // Enter: on to the confirmation while setting a new one, else submit.
  connect(field_, &QLineEdit::returnPressed, this, [this] {
    if (confirm_) confirm_->setFocus();
    else submit();
  });
  // One keystroke can raise several of these signals; clearError returns at once when the box is
  // already hidden, so the repeats do nothing.
  for (QLineEdit* f : {field_, confirm_}) {
    if (!f) continue;
    connect(f, &QLineEdit::textChanged, this, &PassphraseDialog::clearError);
    connect(f, &QLineEdit::cursorPositionChanged, this, &PassphraseDialog::clearError);
    connect(f, &QLineEdit::selectionChanged, this, &PassphraseDialog::clearError);
  }
  if (confirm_) {
    connect(confirm_, &QLineEdit::returnPressed, this, &PassphraseDialog::submit);
    // Only the first field is rated. The meter exists exactly when confirm_ does, so the test
    // above covers both.
    connect(field_, &QLineEdit::textChanged, this,
            [this](const QString& text) { meter_->setLevel(estimatePasswordStrength(text)); });
  }
}

// The icon and texts name what a click will do, not the present state: a hidden field shows
// "Show".
QToolButton* PassphraseDialog::revealButton(QLineEdit* field, const QString& name) {
  auto* button = new QToolButton;
  button->setObjectName(name);
  button->setAutoRaise(true);
  button->setIconSize(QSize(20, 20));
  // Captures the two pointers by value, because the copy held by the click handler outlives this
  // call.
  const auto show = [button, field] {
    const bool hidden = field->echoMode() == QLineEdit::Password;
    button->setIcon(QIcon(iconPixmap(hidden ? QStringLiteral("visibility") : QStringLiteral("visibility_off"), 20,
                                     AppTheme::muted())));
    button->setToolTip(hidden ? QStringLiteral("Show") : QStringLiteral("Hide"));
    button->setAccessibleName(hidden ? QStringLiteral("Show ") + field->accessibleName()
                                     : QStringLiteral("Hide ") + field->accessibleName());
  };
  show();
  // The echo mode is flipped first, since show() reads it to choose the new icon and texts. The
  // button is the connection's context, so the connection ends with it.
  connect(button, &QToolButton::clicked, this, [field, show] {
    field->setEchoMode(field->echoMode() == QLineEdit::Password ? QLineEdit::Normal : QLineEdit::Password);
    show();
  });
  return button;
}

// The constructor's setFocus runs before the dialog is on screen; repeating it here puts the
// cursor in the field each time the dialog is shown.
void PassphraseDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  field_->setFocus();
}

// Runs for the confirm button and for Enter. The text must be stored before done(), because the
// handler of the result reads it through passphrase().
void PassphraseDialog::submit() {
  const QString text = field_->text();
  const auto refusal = passphraseRefusal(prompt_.mode, text, confirm_ ? confirm_->text() : QString());
  if (refusal) {
    setError(*refusal);
    return;
  }
  submitted_ = text;
  done(submittedCode);
}

// isHidden() tells whether the box itself was hidden, so this also answers correctly while the
// dialog as a whole is not on screen.
QString PassphraseDialog::errorText() const { return errorBox_->isHidden() ? QString() : errorLabel_->text(); }

void PassphraseDialog::setError(const QString& text) {
  errorLabel_->setText(text);
  errorBox_->show();
}

void PassphraseDialog::clearError() {
  if (errorBox_->isHidden()) return;
  errorBox_->hide();
  errorLabel_->clear();
}

// `done` gets the text only for submittedCode while the dialog still exists. The QPointer turns
// null if the dialog is destroyed before the result arrives, and that case is answered with
// nullopt, like a cancel.
void askPassphrase(Presenter& presenter, PassphrasePrompt prompt, std::function<void(std::optional<QString>)> done) {
  auto* dialog = new PassphraseDialog(std::move(prompt));
  QPointer<PassphraseDialog> guard(dialog);
  presenter.ask(dialog, [guard, done = std::move(done)](int code) {
    if (code == PassphraseDialog::submittedCode && guard) done(guard->passphrase());
    else done(std::nullopt);
  });
}

}  // namespace corvane::ui
