/*
 * Builds the widgets the account pages are put together from, and keeps the state of the two that
 * change: the banner's text and the button's busy look. Callers pass object names, and inner parts
 * get names derived from them, such as ".text" or ".spinner", by which tests find them. The make
 * functions for buttons, divider, header and version line return widgets without a parent, so the
 * caller must place them in a layout or otherwise own them. The add functions instead append to
 * the layout they are given.
 */
#include "ui/screens/login/account_widgets.h"

#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "ui/screens/login/account_rules.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/progress_ring.h"

namespace corvane::ui {

// The banner starts hidden and takes up no room until setMessage gets a non-empty text.
ErrorBanner::ErrorBanner(const QString& objectName, QWidget* parent) : QFrame(parent) {
  setObjectName(objectName);
  // The selector names this one frame because QLabel is itself a QFrame, and a bare QFrame rule
  // would draw the box round the inner labels too. A dot in a selector starts a class name, so
  // "login.error" has to be written as "login\.error". The name is copied first because replace
  // works in place.
  setStyleSheet(QStringLiteral("QFrame#%1 { background: #FEF2F2; border: 1px solid #FECACA; border-radius: 8px; }")
                    .arg(QString(objectName).replace(QLatin1Char('.'), QStringLiteral("\\."))));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(8);
  row->addWidget(iconLabel(QStringLiteral("error_outline"), 18, AppTheme::error()), 0, Qt::AlignTop);
  label_ = named(wrappedLabel(QString(), 13), objectName + QStringLiteral(".text"));
  label_->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(AppTheme::error().darker(125).name()));
  // The user can select the message with the mouse, for instance to copy it into a support
  // request.
  label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(label_, 1);
  hide();
}

void ErrorBanner::setMessage(const QString& text) {
  if (label_->text() != text) label_->setText(text);
  setAccessibleName(text);
  setVisible(!text.isEmpty());
}

// isVisibleTo asks whether the banner would show once its parent does, so a message is reported
// even while the page itself is not on screen. Without a parent it is the same as isVisible.
QString ErrorBanner::message() const { return isVisibleTo(parentWidget()) ? label_->text() : QString(); }

// The text is kept in text_ because the visible label is emptied while busy. The accessible name
// is not touched by setBusy, so assistive tools can still name the button while only the spinner
// shows.
BusyButton::BusyButton(AppStateBridge& bridge, const QString& text, const QString& objectName, QWidget* parent)
    : QPushButton(text, parent), text_(text) {
  setObjectName(objectName);
  setAccessibleName(text);
  setMinimumHeight(40);
  ring_ = new ProgressRing(bridge, 18, this);
  ring_->setObjectName(objectName + QStringLiteral(".spinner"));
  ring_->hide();
}

void BusyButton::setBusy(bool busy) {
  // Without this return a second setBusy(true) would save the already emptied icon over the real
  // one, and the button would come back without it.
  if (busy == busy_) return;
  busy_ = busy;
  if (busy) {
    // The icon is read now and not in the constructor, so one set later, like the Google glyph, is
    // restored too. The label always returns to text_, so a setText made from outside is lost
    // after a busy spell.
    icon_ = icon();
    setIcon(QIcon());
    setText(QString());
  } else {
    setIcon(icon_);
    setText(text_);
  }
  // Leaving the busy state always enables the button. A page that wants it disabled for another
  // reason has to disable it again afterwards.
  setEnabled(!busy);
  ring_->setVisible(busy);
  ring_->move((width() - ring_->width()) / 2, (height() - ring_->height()) / 2);
}

void BusyButton::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  // The ring is in no layout, so it must be centred again at each new size. With a ring 18 px high
  // in a button 44 px high, y becomes (44 - 18) / 2 = 13.
  ring_->move((width() - ring_->width()) / 2, (height() - ring_->height()) / 2);
}

namespace {

QIcon googleGlyph() {
  QPixmap pixmap(20, 20);
  // A new pixmap has undefined contents, so it is cleared before the letter is drawn.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(QColor(0x42, 0x85, 0xF4));
  p.setFont(AppTheme::font(18, QFont::Bold));
  p.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("G"));
  return QIcon(pixmap);
}

}  // namespace

BusyButton* makeGoogleButton(AppStateBridge& bridge, const QString& objectName) {
  auto* button = new BusyButton(bridge, QStringLiteral("Continue with Google"), objectName);
  button->setIcon(googleGlyph());
  button->setIconSize(QSize(20, 20));
  // This fixes both the minimum and the maximum height, replacing the minimum of 40 set by the
  // BusyButton constructor.
  button->setFixedHeight(44);
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  button->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(AppTheme::ink().name()));
  return button;
}

QWidget* makeOrDivider() {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 4, 0, 4);
  layout->setSpacing(spacing::m);
  auto line = [] {
    auto* l = new QFrame;
    l->setProperty("divider", true);
    l->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return l;
  };
  // The two lines have the same stretch and the text has none, which keeps "OR" in the middle at
  // any width.
  layout->addWidget(line(), 1);
  auto* text = new QLabel(QStringLiteral("OR"));
  text->setProperty("muted", true);
  text->setFont(AppTheme::font(12, QFont::DemiBold));
  layout->addWidget(text);
  layout->addWidget(line(), 1);
  return row;
}

QWidget* makeBrandHeader(int logoPx) {
  auto* header = new QWidget;
  auto* layout = new QVBoxLayout(header);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing::xs);
  QLabel* logo = nullptr;
  const QPixmap image = appIconPixmap(logoPx);
  // Both branches give a label of the asked size and share the object name set below, so callers
  // need not know which one was used.
  if (!image.isNull()) {
    logo = new QLabel;
    logo->setPixmap(image);
    logo->setFixedSize(logoPx, logoPx);
  } else {
    logo = iconLabel(QStringLiteral("shield"), logoPx, AppTheme::brand());
  }
  logo->setObjectName(QStringLiteral("account.logo"));
  logo->setAccessibleName(QStringLiteral("Corvane logo"));
  layout->addWidget(logo, 0, Qt::AlignHCenter);
  auto* mark = new QLabel(QStringLiteral("Corvane"));
  mark->setObjectName(QStringLiteral("account.wordMark"));
  mark->setFont(AppTheme::font(26, QFont::Bold));
  mark->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::ink().name()));
  layout->addWidget(mark, 0, Qt::AlignHCenter);
  return header;
}

QPushButton* makeLinkButton(const QString& text, const QString& objectName) {
  auto* b = new QPushButton(text);
  b->setObjectName(objectName);
  b->setAccessibleName(text);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 4px 6px; }"
                                  " QPushButton:focus { border: 1px solid %1; }")
                       .arg(AppTheme::brand().name()));
  return b;
}

QLabel* makeVersionLine(const QString& objectName) {
  auto* line = new QLabel(QStringLiteral("Corvane ") + QLatin1String(kAppVersion));
  line->setObjectName(objectName);
  line->setProperty("muted", true);
  line->setFont(AppTheme::font(12));
  line->setAlignment(Qt::AlignHCenter);
  return line;
}

ScrollingColumn makeAccountColumn(const QString& prefix, QMargins margins, int width, int gap) {
  ScrollingColumn frame = makeCentredColumn(prefix, margins, width, gap);
  // StrongFocus accepts the focus by Tab and by click.
  frame.area->setFocusPolicy(Qt::StrongFocus);
  return frame;
}

QLineEdit* addLabelledField(QVBoxLayout* layout, const QString& label, const QString& objectName, bool password) {
  auto* caption = new QLabel(label);
  caption->setFont(AppTheme::font(13, QFont::DemiBold));
  auto* field = new QLineEdit;
  field->setObjectName(objectName);
  field->setAccessibleName(label);
  field->setMinimumHeight(36);
  if (password) field->setEchoMode(QLineEdit::Password);
  // As a buddy, the caption passes the focus to the field when a shortcut marked with "&" in its
  // text is used.
  caption->setBuddy(field);
  layout->addWidget(caption);
  layout->addSpacing(2);
  layout->addWidget(field);
  return field;
}

void addStepTitle(QVBoxLayout* layout, const QString& title, const QString& subtitle, const QString& objectPrefix) {
  auto* t = new QLabel(title);
  t->setObjectName(objectPrefix + QStringLiteral(".title"));
  t->setFont(AppTheme::font(22, QFont::Bold));
  t->setAccessibleName(title);
  layout->addWidget(t);
  auto* s = new QLabel(subtitle);
  s->setObjectName(objectPrefix + QStringLiteral(".subtitle"));
  s->setProperty("muted", true);
  s->setWordWrap(true);
  s->setFont(AppTheme::font(14));
  layout->addWidget(s);
  layout->addSpacing(spacing::xs);
}

}  // namespace corvane::ui
