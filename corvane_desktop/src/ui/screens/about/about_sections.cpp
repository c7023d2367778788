/*
 * Builds the page's white cards: a header with the icon and wordmark, and titled sections that the
 * page fills row by row. Each add call puts its row at the end of the same layout, so the order of
 * calls is the order on screen; action buttons share one line, made on first use. The calls hand
 * back the widget they made, so the caller can connect or change it. Widgets have the card, or the
 * link button they sit in, as parent, and Qt deletes them with it.
 */
#include "ui/screens/about/about_sections.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "services/update/update_info.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

namespace {

// In a style sheet a dot after an id starts a class selector, so about.build has to be written as
// about\.build or the rule matches nothing. Selecting by id also keeps the border off the labels
// inside, because QLabel is itself a QFrame.
QString cardStyle(const QString& objectName) {
  QString escaped = objectName;
  escaped.replace(QStringLiteral("."), QStringLiteral("\\."));
  return QStringLiteral("QFrame#%1 { background: white; border: 1px solid %2; border-radius: 12px; }")
      .arg(escaped, AppTheme::border().name());
}

// Plain text is set because QLabel otherwise guesses the format, and a value that looks like
// markup would be rendered instead of shown as it is. The transparent background lets the card
// show through.
QLabel* plain(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  return label;
}

}  // namespace

AboutHeaderCard::AboutHeaderCard(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("about.header"));
  // The rule is built from the object name, so the name has to be set first.
  setStyleSheet(cardStyle(objectName()));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(spacing::xl, spacing::l, spacing::xl, spacing::l);
  row->setSpacing(spacing::l);
  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("about.header.icon"));
  icon->setFixedSize(56, 56);
  icon->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  const QPixmap app = appIconPixmap(56);
  // Falls back to the shield glyph when there is no app icon, so the fixed square is not left
  // empty.
  icon->setPixmap(app.isNull() ? iconPixmap(QStringLiteral("shield"), 56, AppTheme::brand()) : app);
  icon->setAccessibleName(QStringLiteral("Corvane"));
  row->addWidget(icon);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* mark = new QLabel(this);
  mark->setObjectName(QStringLiteral("about.header.wordmark"));
  // Rich text is needed for the two colours within one word; the accessible name below gives the
  // word without the markup.
  mark->setTextFormat(Qt::RichText);
  mark->setFont(AppTheme::font(26, QFont::Bold));
  mark->setText(QStringLiteral("<span style=\"color:%1\">Cor</span><span style=\"color:%2\">vane</span>")
                    .arg(AppTheme::brand().name(), AppTheme::ink().name()));
  mark->setAccessibleName(QStringLiteral("Corvane"));
  mark->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  auto* sub = plain(QStringLiteral("Desktop Agent · ") + QString::fromLatin1(kRunningVersion), this);
  sub->setObjectName(QStringLiteral("about.header.version"));
  sub->setFont(AppTheme::font(14));
  sub->setProperty("muted", true);
  texts->addWidget(mark);
  texts->addWidget(sub);
  row->addLayout(texts, 1);
}

AboutSection::AboutSection(const QString& objectName, const QString& icon, const QString& title, QWidget* parent)
    : QFrame(parent) {
  setObjectName(objectName);
  setAccessibleName(title);
  setStyleSheet(cardStyle(objectName));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(spacing::xl, spacing::l, spacing::xl, spacing::l);
  column->setSpacing(spacing::m);
  auto* head = new QHBoxLayout;
  head->setSpacing(spacing::s);
  QLabel* glyph = iconLabel(icon, 20, AppTheme::brand(), this);
  glyph->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  head->addWidget(glyph);
  QLabel* heading = plain(title, this);
  heading->setObjectName(objectName + QStringLiteral(".title"));
  heading->setFont(AppTheme::font(16, QFont::DemiBold));
  head->addWidget(heading, 1);
  column->addLayout(head);
  // The rows get a layout of their own under the heading. The add methods all write into it, so it
  // has to exist before the constructor ends.
  rows_ = new QVBoxLayout;
  rows_->setSpacing(spacing::s);
  column->addLayout(rows_);
}

// The value's object name is the section's name, a dot and the label: "about.paths" and "Apply
// log" give "about.paths.Apply log". Rewording a label therefore also changes the name the tests
// look it up by.
QLabel* AboutSection::addInfo(const QString& label, const QString& value) {
  auto* row = new QHBoxLayout;
  row->setSpacing(spacing::m);
  QLabel* name = plain(label, this);
  name->setFixedWidth(140);
  name->setWordWrap(true);  // a long label takes two lines rather than lose its end
  name->setFont(AppTheme::font(13));
  name->setProperty("muted", true);
  name->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QLabel* shown = plain(value, this);
  shown->setObjectName(objectName() + QStringLiteral(".") + label);
  shown->setAccessibleName(label);
  shown->setFont(AppTheme::font(13));
  shown->setWordWrap(true);
  // Lets the user select and copy a path or version with the mouse, without adding the label to
  // the Tab order.
  shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Ties the label to its value, so assistive tools can tell which text names which.
  name->setBuddy(shown);
  row->addWidget(name, 0, Qt::AlignTop);
  row->addWidget(shown, 1, Qt::AlignTop);
  rows_->addLayout(row);
  return shown;
}

// The whole row is one button with labels laid out inside it, so it takes a single Tab stop and
// the focus background covers the full row. The labels let mouse events through; without that, a
// click on the text would not be sure to press the button. The caller connects clicked, as nothing
// is opened from here.
QPushButton* AboutSection::addLink(const AboutLink& link) {
  auto* button = new QPushButton(this);
  button->setObjectName(link.objectName);
  button->setAccessibleName(link.title + QStringLiteral(": ") + linkDisplayText(link.target));
  button->setCursor(Qt::PointingHandCursor);
  button->setFlat(true);
  button->setAutoDefault(false);
  button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; text-align: left; padding: 2px 0; }"
                                       "QPushButton:focus { background: %1; border-radius: 6px; }")
                            .arg(AppTheme::surface().name()));
  auto* row = new QHBoxLayout(button);
  row->setContentsMargins(0, 2, 0, 2);
  row->setSpacing(spacing::m);
  QLabel* glyph = iconLabel(link.icon, 18, AppTheme::muted(), button);
  glyph->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  glyph->setAttribute(Qt::WA_TransparentForMouseEvents);
  QLabel* title = plain(link.title, button);
  title->setFixedWidth(130);
  title->setFont(AppTheme::font(13));
  title->setProperty("muted", true);
  title->setAttribute(Qt::WA_TransparentForMouseEvents);
  QLabel* shown = plain(linkDisplayText(link.target), button);
  shown->setObjectName(link.objectName + QStringLiteral(".text"));
  QFont f = AppTheme::font(13);
  f.setUnderline(true);
  shown->setFont(f);
  shown->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(AppTheme::brand().name()));
  shown->setAttribute(Qt::WA_TransparentForMouseEvents);
  QLabel* open = iconLabel(QStringLiteral("open_in_new"), 16, AppTheme::brand(), button);
  open->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  open->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(glyph);
  row->addWidget(title);
  row->addWidget(shown);
  row->addWidget(open);
  row->addStretch(1);
  // A push button works out its size from its own text and icon, both empty here, and not from the
  // layout inside it. The minimum keeps the row tall enough for its labels.
  button->setMinimumHeight(28);
  rows_->addWidget(button);
  return button;
}

QLabel* AboutSection::addNote(const QString& text) {
  QLabel* note = plain(text, this);
  note->setObjectName(objectName() + QStringLiteral(".note"));
  note->setWordWrap(true);
  note->setFont(AppTheme::font(13));
  note->setProperty("muted", true);
  rows_->addWidget(note);
  return note;
}

QPushButton* AboutSection::addAction(const QString& objectName, const QString& icon, const QString& text) {
  // The button line is made with the first action, so a section without actions gets no empty
  // line. Rows added after that come below the buttons.
  if (!actions_) {
    actions_ = new QHBoxLayout;
    actions_->setSpacing(spacing::s);
    actions_->addStretch(1);
    rows_->addSpacing(spacing::xs);
    rows_->addLayout(actions_);
  }
  auto* button = new QPushButton(text, this);
  button->setObjectName(objectName);
  button->setAccessibleName(text);
  button->setProperty("outlined", true);
  button->setAutoDefault(false);
  button->setIcon(QIcon(iconPixmap(icon, 18, AppTheme::brand())));
  // Inserted just before the stretch, which stays last and keeps the buttons to the left. The
  // first button finds a count of 1 and goes to index 0, the second finds 2 and goes to index 1.
  actions_->insertWidget(actions_->count() - 1, button);
  return button;
}

// Adding the widget to the layout makes the card its parent, so the card deletes it from then on.
void AboutSection::addRow(QWidget* row) { rows_->addWidget(row); }

}  // namespace corvane::ui
