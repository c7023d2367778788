/*
 * Shows two parts of the settings page: a row with the state of the backup passphrase, and a
 * section that shows and controls the CorvaneService task. Both work the same way: a call through
 * the context's bridge runs the slow part on a worker, a shared result carries the answer to a
 * callback, and the callback updates the fields and calls render(). render() derives texts,
 * colours and enabled states from those fields, so a change of state has to be followed by it. The
 * key row checks again when the encryption page it opened reports back, while the section probes
 * on request, after an action and on a timer.
 */
#include "ui/screens/settings/security_rows.h"

#include <QtCore/QPointer>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "services/app_state/app_state_log.h"
#include "services/keys/encryption_key_service.h"
#include "ui/screens/encryption/backup_encryption_screen.h"
#include "ui/screens/settings/settings_rules.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/encryption_seams.h"
#include "ui/widgets/progress_ring.h"

namespace corvane::ui {

namespace {

// Qt style sheets take an integer alpha from 0 to 255, not the 0 to 1 of web CSS. An alpha of 25
// is thus about 10% opaque (25 / 255).
QString rgba(const QColor& c, int alpha) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

// Changes one role on a copy of the label's palette, so its other colours stay as they were.
void setTextColour(QLabel* label, const QColor& colour) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
}

}  // namespace

// ---- BackupEncryptionRow

BackupEncryptionRow::BackupEncryptionRow(PageContext& context, QWidget* parent) : QFrame(parent), context_(context) {
  setObjectName(QStringLiteral("settings.keyRow"));
  setCursor(Qt::PointingHandCursor);
  // Strong focus takes both Tab and a click. Without it the row could not be reached by keyboard
  // and keyPressEvent() would have nothing to handle.
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(QStringLiteral("Backup Encryption"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 6, 4, 6);
  row->setSpacing(12);
  square_ = new QFrame;
  // render() selects the square by this name in its style sheet; change both together.
  square_->setObjectName(QStringLiteral("settings.keyRow.square"));
  square_->setFixedSize(40, 40);
  auto* squareLayout = new QVBoxLayout(square_);
  squareLayout->setContentsMargins(8, 8, 8, 8);
  icon_ = new QLabel;
  icon_->setAlignment(Qt::AlignCenter);
  squareLayout->addWidget(icon_);
  row->addWidget(square_);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* title = new QLabel(QStringLiteral("Backup Encryption"));
  title->setFont(AppTheme::font(14, QFont::DemiBold));
  texts->addWidget(title);
  auto* line = new QHBoxLayout;
  line->setSpacing(0);
  auto* prefix = new QLabel(QStringLiteral("Zero-knowledge passphrase · "));
  prefix->setFont(AppTheme::font(12));
  prefix->setProperty("muted", true);
  line->addWidget(prefix);
  status_ = new QLabel;
  status_->setObjectName(QStringLiteral("settings.keyRow.state"));
  status_->setFont(AppTheme::font(12, QFont::Medium));
  line->addWidget(status_);
  line->addStretch(1);
  texts->addLayout(line);
  row->addLayout(texts, 1);
  row->addWidget(iconLabel(QStringLiteral("chevron_right"), 22, AppTheme::muted()));
  render();
  check();
}

// Asks anew whether a passphrase is configured. checking_ goes up before the first render(), which
// disables the row and keeps render() from touching the key service until the worker has reached
// it.
void BackupEncryptionRow::check() {
  checking_ = true;
  render();
  // The process-wide key service opens its database when first reached:
  // reach it on the worker.
  const EncryptionSeams services = encryptionSeamsOf(context_);
  // Both lambdas share ownership of the flag, so it stays valid for the worker and for the
  // callback whichever lets go last. It starts as false, the value that also stands for a failed
  // check.
  auto configured = std::make_shared<bool>(false);
  context_.bridge.call([services, configured] { *configured = services.keyService().isConfigured(); }, this,
                       [this, configured](std::exception_ptr error) {
                         // An unreadable key state reads as not configured: the
                         // page it opens says why.
                         configured_ = !error && *configured;
                         checking_ = false;
                         render();
                       });
}

void BackupEncryptionRow::render() {
  // Read only once the worker's check has reached the key service.
  const bool held = !checking_ && encryptionSeamsOf(context_).keyService().isUnlocked();
  // The order of the tests matters: a running check hides everything else, and a missing
  // configuration wins over the lock state. With checking_ false, configured_ true and held false
  // the result is locked.
  state_ = checking_     ? KeyRowState::checking
           : !configured_ ? KeyRowState::notConfigured
           : held         ? KeyRowState::unlocked
                          : KeyRowState::locked;
  QString text, icon;
  QColor colour;
  switch (state_) {
    case KeyRowState::checking:
      text = QStringLiteral("Checking…"), icon = QStringLiteral("hourglass_empty"), colour = AppTheme::muted();
      break;
    case KeyRowState::notConfigured:
      text = QStringLiteral("Not configured"), icon = QStringLiteral("no_encryption"), colour = AppTheme::error();
      break;
    case KeyRowState::unlocked:
      text = QStringLiteral("Unlocked"), icon = QStringLiteral("lock"), colour = AppTheme::success();
      break;
    case KeyRowState::locked:
      text = QStringLiteral("Locked"), icon = QStringLiteral("lock"), colour = AppTheme::warning();
      break;
  }
  status_->setText(text);
  setTextColour(status_, colour);
  icon_->setPixmap(iconPixmap(icon, 22, colour));
  // The square is a faint tint of the icon's colour. During a check it takes the border colour
  // instead of the muted one used for the text and icon.
  const QColor squareColour = state_ == KeyRowState::checking ? AppTheme::border() : colour;
  // The dots in the object name are escaped because a bare dot in a selector starts a class name,
  // and the rule would then miss the square.
  square_->setStyleSheet(QStringLiteral("QFrame#settings\\.keyRow\\.square { background: %1; border-radius: 8px; }")
                             .arg(rgba(squareColour, 25)));
  setAccessibleDescription(QStringLiteral("Zero-knowledge passphrase: ") + text);
  setEnabled(!checking_);
  // Sent on every render, even when the state is the same as before, so a connected slot must bear
  // repeats. The renders in the constructor happen before anyone outside can connect.
  emit stateChanged();
}

void BackupEncryptionRow::open() {
  if (checking_) return;
  // The encryption page may report back after this row has been destroyed. The QPointer is null by
  // then and the callback does nothing; otherwise the key state is checked again, as it may have
  // changed on that page.
  QPointer<BackupEncryptionRow> self(this);
  openBackupEncryption(context_, [self] {
    if (self) self->check();
  });
}

void BackupEncryptionRow::mouseReleaseEvent(QMouseEvent* event) {
  QFrame::mouseReleaseEvent(event);
  open();
}

void BackupEncryptionRow::keyPressEvent(QKeyEvent* event) {
  // Return, Enter and Space act like a click. They stop here, whereas other keys go to the base
  // class, which lets them pass on to the parent.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    open();
    return;
  }
  QFrame::keyPressEvent(event);
}

// ---- ServiceSection

ServiceSection::ServiceSection(PageContext& context, QWidget* parent)
    : SettingsSection(QStringLiteral("settings.service"), QStringLiteral("miscellaneous_services"),
                      serviceSectionTexts(thisHostSystem()).title, parent),
      context_(context) {
  auto* box = new QFrame;
  box->setObjectName(QStringLiteral("settings.service.box"));
  box->setProperty("inset", true);
  auto* boxRow = new QHBoxLayout(box);
  boxRow->setContentsMargins(14, 14, 14, 14);
  boxRow->setSpacing(12);
  dot_ = new QLabel;
  // The side of 10 goes with the radius of 5 in render(): together they make a circle.
  dot_->setFixedSize(10, 10);
  boxRow->addWidget(dot_, 0, Qt::AlignVCenter);
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  auto* task = new QLabel(QStringLiteral("CorvaneService"));
  task->setFont(AppTheme::font(13, QFont::DemiBold));
  names->addWidget(task);
  label_ = new QLabel;
  label_->setObjectName(QStringLiteral("settings.service.label"));
  label_->setFont(AppTheme::font(12));
  names->addWidget(label_);
  boxRow->addLayout(names, 1);
  refresh_ = new QToolButton;
  refresh_->setObjectName(QStringLiteral("settings.service.refresh"));
  refresh_->setIcon(QIcon(iconPixmap(QStringLiteral("refresh"), 20, AppTheme::muted())));
  refresh_->setAutoRaise(true);
  refresh_->setToolTip(QStringLiteral("Refresh status"));
  refresh_->setAccessibleName(QStringLiteral("Refresh status"));
  boxRow->addWidget(refresh_);
  addWidget(box);
  addSpacing(6);
  text_ = addNote(QStringLiteral("settings.service.text"), QString(), 12);

  auto* buttons = new QWidget;
  auto* buttonRow = new QHBoxLayout(buttons);
  buttonRow->setContentsMargins(0, 6, 0, 0);
  buttonRow->setSpacing(10);
  // Buttons appear in the order of the calls. The layout hands each one to the `buttons` widget,
  // which then owns it. A filled button gets a white icon, an outlined one the brand colour.
  auto makeButton = [&](const QString& name, const QString& text, const QString& icon, bool filled) {
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    b->setIcon(QIcon(iconPixmap(icon, 18, filled ? QColor(Qt::white) : AppTheme::brand())));
    if (filled) b->setProperty("filled", true);
    buttonRow->addWidget(b);
    return b;
  };
  install_ = makeButton(QStringLiteral("settings.service.install"), QStringLiteral("Install Service"),
                        QStringLiteral("download"), true);
  // The ring is a child of the install button but in no layout, so it must be placed by hand;
  // render() moves it whenever an action is running.
  installRing_ = new ProgressRing(context.bridge, 14, install_);
  // On the disabled button's pale fill the ring shows in the brand colour.
  installRing_->setColour(AppTheme::brand());
  installRing_->move(16, 0);
  installRing_->hide();
  start_ = makeButton(QStringLiteral("settings.service.start"), QStringLiteral("Start Service"),
                      QStringLiteral("play_arrow"), true);
  stop_ = makeButton(QStringLiteral("settings.service.stop"), QStringLiteral("Stop Service"), QStringLiteral("stop"),
                     false);
  uninstall_ = makeButton(QStringLiteral("settings.service.uninstall"), QStringLiteral("Uninstall"),
                          QStringLiteral("delete"), false);
  // Replaces the brand-coloured icon that makeButton() gives an outlined button, so that it
  // matches the red text and border set next.
  uninstall_->setIcon(QIcon(iconPixmap(QStringLiteral("delete"), 18, AppTheme::error())));
  uninstall_->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: 1px solid %2; }")
                                .arg(AppTheme::error().name(), rgba(AppTheme::error(), 100)));
  buttonRow->addStretch(1);
  addWidget(buttons);

  message_ = named(wrappedLabel(QString(), 11), QStringLiteral("settings.service.error"));
  message_->setContentsMargins(10, 8, 10, 8);
  message_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid %3; border-radius: 8px; }")
                              .arg(AppTheme::error().name(), rgba(AppTheme::error(), 18), rgba(AppTheme::error(), 60)));
  message_->hide();
  addWidget(message_);

  connect(refresh_, &QToolButton::clicked, this, &ServiceSection::refresh);
  connect(install_, &QPushButton::clicked, this, [this] { run(Action::install); });
  connect(start_, &QPushButton::clicked, this, [this] { run(Action::start); });
  connect(stop_, &QPushButton::clicked, this, [this] { run(Action::stop); });
  connect(uninstall_, &QPushButton::clicked, this, [this] { run(Action::uninstall); });
  // Needs every widget above to exist, since it touches nearly all of them. With no status yet it
  // shows "Checking..." until the first probe answers.
  render();
  refresh();
  // The timer dies with the section (the bridge ties it to this object); a
  // page on its way out is hidden first and probes no more.
  poll_ = context.bridge.runEvery(std::chrono::seconds(5), this, [this] {
    if (isVisible()) refresh();
  });
}

// Reads the task's status on the worker. If the probe fails, the error is logged and the last
// known status stays on screen. It may run beside an action: its render() still sees busy_, so the
// buttons remain disabled.
void ServiceSection::refresh() {
  // The worker gets the control's address rather than `this`, so the probe itself never touches
  // the section, which may be gone before it ends.
  ServiceControl* control = &context_.service;
  auto status = std::make_shared<ServiceStatus>();
  context_.bridge.call([control, status] { *status = control->status(); }, this,
                       [this, status](std::exception_ptr error) {
                         // Probes are not serialised: the last one to finish wins.
                         if (error) {
                           AppStateBridge::logError(error);
                           return;
                         }
                         status_ = *status;
                         render();
                       });
}

// Runs one action at a time. busy_ is set before render(), so the buttons are disabled before the
// worker starts, and the check above it drops any call that still comes in. The callback reports
// the outcome in a message and then frees the section for the next action.
void ServiceSection::run(Action action) {
  if (busy_) return;
  busy_ = true;
  render();
  ServiceControl* control = &context_.service;
  auto result = std::make_shared<ServiceResult>();
  // Used only when the call throws, as in "Install failed: ..." followed by the error's text. A
  // call that returns brings its own message.
  const QString label = action == Action::install   ? QStringLiteral("Install")
                        : action == Action::start   ? QStringLiteral("Start")
                        : action == Action::stop    ? QStringLiteral("Stop")
                                                    : QStringLiteral("Uninstall");
  context_.bridge.call(
      [control, action, result] {
        switch (action) {
          case Action::install: *result = control->requestElevatedInstall(); break;
          case Action::start: *result = control->requestElevatedStart(); break;
          case Action::stop: *result = control->requestElevatedStop(); break;
          case Action::uninstall: *result = control->requestElevatedUninstall(); break;
        }
      },
      this, [this, result, label](std::exception_ptr error) {
        if (error) {
          context_.presenter.showMessage(label + QStringLiteral(" failed: ") + QString::fromStdString(errorTextOf(error)),
                                         MessageKind::error, std::chrono::seconds(5));
        } else {
          // Failure outranks a warning: success with a warning shows as a warning, but without
          // success the warning flag is not looked at.
          const MessageKind kind = !result->success ? MessageKind::error
                                   : result->warning ? MessageKind::warning
                                                     : MessageKind::success;
          context_.presenter.showMessage(QString::fromStdString(result->message), kind, std::chrono::seconds(5));
          // This only starts a probe. The render() at the end of this callback still draws the old
          // status_; the new one appears when the probe's own callback renders. It runs for an
          // unsuccessful result too, since the task may have changed all the same.
          refresh();
        }
        // Whatever the outcome, the other pages (the Schedule page's banner)
        // learn the task's status anew.
        context_.bridge.state().refreshServiceStatus();
        // Reached on both paths, after an error as after a result. If it were skipped, the buttons
        // would stay disabled and run() would refuse every later action.
        busy_ = false;
        render();
      });
}

// Draws the whole section from status_ and busy_. Not installed shows Install; installed but not
// running shows Start and Uninstall; installed and running shows Stop and Uninstall. An empty
// status_, before the first answer, counts as not installed.
void ServiceSection::render() {
  const bool installed = status_ && status_->installed;
  // Only this exact text counts as running. Any other state of an installed task gets the warning
  // colour and the Start button.
  const bool running = status_ && status_->state == "running";
  QColor colour = AppTheme::muted();
  if (running) colour = AppTheme::success();
  else if (installed) colour = AppTheme::warning();
  label_->setText(status_ ? QString::fromStdString(status_->displayLabel()) : QStringLiteral("Checking..."));
  setTextColour(label_, colour);
  dot_->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;").arg(colour.name()));
  const ServiceSectionTexts texts = serviceSectionTexts(thisHostSystem());
  text_->setText(installed ? texts.installed : texts.notInstalled);
  install_->setVisible(!installed);
  start_->setVisible(installed && !running);
  stop_->setVisible(installed && running);
  uninstall_->setVisible(installed);
  // The refresh button is disabled along with the actions, but the timer's probes go on while an
  // action runs.
  for (QWidget* w : {static_cast<QWidget*>(refresh_), static_cast<QWidget*>(install_),
                     static_cast<QWidget*>(start_), static_cast<QWidget*>(stop_),
                     static_cast<QWidget*>(uninstall_)}) {
    w->setEnabled(!busy_);
  }
  // While busy a small white ring takes the install icon's place.
  installRing_->setVisible(busy_ && !installed);
  // A blank icon keeps the text where it was while the ring stands in.
  QPixmap blank(18, 18);
  blank.fill(Qt::transparent);
  install_->setIcon(QIcon(busy_ ? blank : iconPixmap(QStringLiteral("download"), 18, Qt::white)));
  // Centres the 14-pixel ring vertically: a button 34 high gives (34 - 14) / 2 = 10. This is
  // worked out here because the button has its real height only once it has been laid out.
  if (busy_) installRing_->move(20, (install_->height() - 14) / 2);
  // A missing message and an empty one are treated alike. The text is cleared too, so an old
  // message does not linger in the hidden label.
  const bool hasMessage = status_ && status_->message && !status_->message->empty();
  message_->setText(hasMessage ? QString::fromStdString(*status_->message) : QString());
  message_->setVisible(hasMessage);
  // Gives screen readers the service's name with its status. It reads label_ back, so it has to
  // come after the text is set above.
  label_->setAccessibleName(QStringLiteral("CorvaneService: ") + label_->text());
}

}  // namespace corvane::ui
