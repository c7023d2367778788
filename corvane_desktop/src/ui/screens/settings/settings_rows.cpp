/*
 * Builds the cards and rows of the Settings page and wires their controls to callbacks the owner
 * passes in. No row here saves a setting: a user's change goes out through the callback, and the
 * row takes on the new state when the owner calls its setter (setValue, setStored, setList).
 * Switches and the slider are set with their signals blocked, so showing a stored value can't come
 * back as a write. The rules behind the parallelism and address rows (limits, wording, address
 * checks) come from settings_rules. Child object names are built from the row's own name, and the
 * tests find widgets by them.
 */
#include "ui/screens/settings/settings_rows.h"

#include <QtCore/QSignalBlocker>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSlider>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/toggle_switch.h"

namespace corvane::ui {

// ---- SettingsSection

SettingsSection::SettingsSection(const QString& objectName, const QString& icon, const QString& title,
                                 QWidget* parent)
    : QFrame(parent) {
  setObjectName(objectName);
  setProperty("card", true);
  setAccessibleName(title);
  // Maximum makes the size hint the upper limit of the height, so spare room on the page doesn't
  // stretch the card.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 20, 20, 20);
  outer->setSpacing(0);
  auto* head = new QHBoxLayout;
  head->setSpacing(10);
  head->addWidget(iconLabel(icon, 22, AppTheme::brand()));
  auto* heading = named(textLabel(title, 16, QFont::DemiBold), objectName + QStringLiteral(".title"));
  head->addWidget(heading, 1);
  outer->addLayout(head);
  outer->addSpacing(16);
  // Rows go into a layout of their own, so the 8-px spacing applies between them and not to the
  // title row above.
  rows_ = new QVBoxLayout;
  rows_->setSpacing(8);
  outer->addLayout(rows_);
}

void SettingsSection::addWidget(QWidget* widget) { rows_->addWidget(widget); }

void SettingsSection::addSpacing(int px) { rows_->addSpacing(px); }

void SettingsSection::addDivider(int gap) {
  // The layout adds its own spacing next to the line, so only the rest is put in as a spacer: with
  // a gap of 16 and a spacing of 8, 8 px are added here and the layout supplies the other 8.
  rows_->addSpacing(gap - rows_->spacing());
  auto* line = new QFrame;
  line->setProperty("divider", true);
  rows_->addWidget(line);
  rows_->addSpacing(gap - rows_->spacing());
}

// The indent is a left margin inside the label, so wrapped lines are indented as well. The label
// is returned for callers that change its text later; the card's layout keeps it in the widget
// tree.
QLabel* SettingsSection::addNote(const QString& objectName, const QString& text, int px, int indent) {
  auto* note = named(muted(textLabel(text, px)), objectName);
  note->setWordWrap(true);
  note->setContentsMargins(indent, 0, 0, 0);
  rows_->addWidget(note);
  return note;
}

// ---- InfoTile

InfoTile::InfoTile(const QString& objectName, const QString& label, QWidget* parent) : QWidget(parent) {
  setObjectName(objectName);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 2, 0, 2);
  auto* name = muted(textLabel(label, 13));
  name->setFixedWidth(140);
  row->addWidget(name);
  value_ = named(textLabel(QString(), 13, QFont::Medium), objectName + QStringLiteral(".value"));
  value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(value_, 1);
  name->setBuddy(value_);
  // setValue() builds the value's accessible name from this one, so it has to be set before the
  // first value arrives.
  setAccessibleName(label);
}

void InfoTile::setValue(const QString& value) {
  value_->setText(value);
  // The value label carries the row's label too, so a screen reader that lands on the value alone
  // still says what it belongs to.
  value_->setAccessibleName(accessibleName() + QStringLiteral(": ") + value);
}

QString InfoTile::value() const { return value_->text(); }

// ---- ToggleTile

ToggleTile::ToggleTile(const QString& objectName, const QString& label, std::function<void(bool)> onChanged,
                       QWidget* parent)
    : QWidget(parent) {
  setObjectName(objectName);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 2, 0, 2);
  auto* text = textLabel(label, 13);
  text->setWordWrap(true);
  row->addWidget(text, 1);
  switch_ = new ToggleSwitch;
  switch_->setObjectName(objectName + QStringLiteral(".switch"));
  switch_->setAccessibleName(label);
  row->addWidget(switch_, 0, Qt::AlignVCenter);
  // The handler is tested before it is moved into the connection. With an empty one nothing is
  // connected and the user can't flip the switch, but setValue() still changes what it shows.
  if (onChanged) {
    connect(switch_, &ToggleSwitch::toggled, this, [onChanged = std::move(onChanged)](bool on) { onChanged(on); });
  } else {
    switch_->setEnabled(false);
  }
}

void ToggleTile::setValue(bool on) {
  // The blocker holds until the end of the method and keeps toggled from reaching the handler. As
  // nothing connected to the switch hears of the change, the repaint is asked for by hand.
  const QSignalBlocker quiet(switch_);
  switch_->setChecked(on);
  switch_->update();
}

bool ToggleTile::value() const { return switch_->isChecked(); }

// ---- ParallelismRow

ParallelismRow::ParallelismRow(int cpus, std::function<void(const QString&)> write, QWidget* parent)
    : QWidget(parent), cpus_(cpus), write_(std::move(write)) {
  setObjectName(QStringLiteral("settings.parallelism"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* first = new QHBoxLayout;
  first->addWidget(textLabel(QStringLiteral("Parallel files during backup"), 13, QFont::Medium), 1);
  auto* autoLabel = muted(textLabel(QStringLiteral("Auto"), 12));
  first->addWidget(autoLabel);
  auto_ = new ToggleSwitch;
  auto_->setObjectName(QStringLiteral("settings.parallelism.auto"));
  auto_->setAccessibleName(QStringLiteral("Automatic parallel files"));
  first->addWidget(auto_);
  column->addLayout(first);

  auto* second = new QHBoxLayout;
  slider_ = new QSlider(Qt::Horizontal);
  slider_->setObjectName(QStringLiteral("settings.parallelism.slider"));
  slider_->setAccessibleName(QStringLiteral("Parallel files during backup"));
  slider_->setSingleStep(1);
  slider_->setPageStep(1);
  second->addWidget(slider_, 1);
  value_ = named(textLabel(QString(), 13, QFont::DemiBold), QStringLiteral("settings.parallelism.value"));
  value_->setFixedWidth(56);
  value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  second->addWidget(value_);
  column->addLayout(second);

  detail_ = named(muted(textLabel(QString(), 11)), QStringLiteral("settings.parallelism.detail"));
  detail_->setWordWrap(true);
  column->addWidget(detail_);

  // Switching Auto on writes an empty string, switching it off writes a number as text: with 8
  // processors the automatic value is 4, so "4" is written. The slider and the detail line follow
  // only when the owner calls setStored().
  connect(auto_, &ToggleSwitch::toggled, this, [this](bool on) {
    // Manual mode starts from the automatic value.
    write_(on ? QString() : QString::number(view_.autoValue));
  });
  // Runs at each step of a drag, so write_ may be called many times in one gesture. The number
  // beside the slider changes at once; view_ and the detail line wait for setStored().
  connect(slider_, &QSlider::valueChanged, this, [this](int value) {
    value_->setText(QString::number(value));
    write_(QString::number(value));
  });
  // Until setStored() is called the row shows the automatic state. Both connections above are
  // already live, and it is the blocking in render() that keeps this first fill from being written
  // as a user's change.
  view_ = parallelismView(std::nullopt, cpus_);
  render();
}

void ParallelismRow::setStored(std::optional<std::int64_t> stored) {
  view_ = parallelismView(stored, cpus_);
  render();
}

void ParallelismRow::render() {
  const QSignalBlocker quietAuto(auto_);
  const QSignalBlocker quietSlider(slider_);
  auto_->setChecked(view_.automatic);
  auto_->update();
  // The range must be set before the value, because a slider clamps to the range it has. A new
  // slider ends at 99, so on 64 processors a stored 120 would be cut to 99 although the maximum is
  // 128.
  slider_->setRange(view_.minimum, view_.maximum);
  slider_->setValue(view_.value);
  slider_->setEnabled(!view_.automatic);
  // The slider's handler is silenced here, so the number has to be set by hand.
  value_->setText(QString::number(view_.value));
  QPalette palette = value_->palette();
  palette.setColor(QPalette::WindowText, view_.automatic ? AppTheme::muted() : AppTheme::brand());
  value_->setPalette(palette);
  detail_->setText(view_.detail);
}

// ---- NotificationEmails

NotificationEmails::NotificationEmails(std::function<void(const QStringList&)> onChange, QWidget* parent)
    : QWidget(parent), onChange_(std::move(onChange)) {
  setObjectName(QStringLiteral("settings.emails"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* head = new QHBoxLayout;
  head->setSpacing(8);
  head->addWidget(iconLabel(QStringLiteral("email"), 18, AppTheme::brand()));
  head->addWidget(textLabel(QStringLiteral("Notification Email Addresses"), 14, QFont::DemiBold), 1);
  column->addLayout(head);
  auto* hint = muted(textLabel(QStringLiteral("Backup reports and alerts will be sent to these email addresses."), 12));
  hint->setWordWrap(true);
  column->addWidget(hint);
  rows_ = new QVBoxLayout;
  rows_->setSpacing(6);
  column->addLayout(rows_);

  auto* input = new QHBoxLayout;
  input->setSpacing(8);
  field_ = new QLineEdit;
  field_->setObjectName(QStringLiteral("settings.emails.field"));
  field_->setPlaceholderText(QStringLiteral("Enter email address"));
  field_->setAccessibleName(QStringLiteral("Notification email address"));
  field_->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  field_->addAction(QIcon(iconPixmap(QStringLiteral("add"), 18, AppTheme::muted())), QLineEdit::LeadingPosition);
  input->addWidget(field_, 1);
  addButton_ = new QPushButton(QStringLiteral("Add"));
  addButton_->setObjectName(QStringLiteral("settings.emails.add"));
  addButton_->setProperty("filled", true);
  input->addWidget(addButton_);
  column->addLayout(input);
  error_ = named(textLabel(QString(), 12), QStringLiteral("settings.emails.error"));
  error_->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::error().name()));
  error_->setWordWrap(true);
  error_->hide();
  column->addWidget(error_);

  connect(field_, &QLineEdit::returnPressed, this, &NotificationEmails::add);
  connect(addButton_, &QPushButton::clicked, this, &NotificationEmails::add);
  // textEdited fires for the user's typing and not for clear(), so an error disappears at the
  // first correction.
  connect(field_, &QLineEdit::textEdited, this, [this] {
    if (!error_->text().isEmpty()) showError(QString());
  });
}

void NotificationEmails::setList(const QStringList& list) {
  // An unchanged list keeps its row widgets, and with them the focus. Each address adds exactly
  // one layout item, so the count tells whether the rows on screen match the list.
  if (list == list_ && rows_->count() == list.size()) return;
  list_ = list;
  while (QLayoutItem* item = rows_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Out of the tree at once; deleted later (its remove button may be
      // the sender that led here).
      w->hide();
      // The new rows reuse the names row0, row1 and so on. An old row still in the tree would be
      // found under the same name until its deferred deletion.
      w->setParent(nullptr);
      w->deleteLater();
    }
    // takeAt() hands the item to the caller, and deleting it doesn't delete the widget it held.
    delete item;
  }
  int index = 0;
  for (const QString& address : list_) {
    auto* row = new QFrame;
    row->setObjectName(QStringLiteral("settings.emails.row%1").arg(index));
    row->setProperty("inset", true);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 6, 6, 6);
    layout->setSpacing(8);
    layout->addWidget(iconLabel(QStringLiteral("mail"), 16, AppTheme::muted()));
    auto* text = named(textLabel(address, 13), QStringLiteral("settings.emails.row%1.address").arg(index));
    layout->addWidget(text, 1);
    auto* remove = new QToolButton;
    remove->setObjectName(QStringLiteral("settings.emails.row%1.remove").arg(index));
    remove->setIcon(QIcon(iconPixmap(QStringLiteral("close"), 16, AppTheme::error())));
    remove->setAutoRaise(true);
    remove->setToolTip(QStringLiteral("Remove"));
    remove->setAccessibleName(QStringLiteral("Remove ") + address);
    layout->addWidget(remove);
    // The address is captured by value because list_ is replaced at the next setList(), while
    // list_ itself is read at the click. The shortened list only goes to the owner; the row
    // disappears when setList() brings it back.
    connect(remove, &QToolButton::clicked, this, [this, address] { onChange_(removeNotificationEmail(list_, address)); });
    rows_->addWidget(row);
    ++index;
  }
}

QString NotificationEmails::error() const { return error_->text(); }

// Reached from both Enter and the Add button. There are three outcomes: an error is shown and the
// typed text stays for correction, blank input does nothing, and a new list clears the field and
// goes to the owner. list_ isn't touched here, so the new address appears only after setList().
void NotificationEmails::add() {
  const EmailAddition added = addNotificationEmail(list_, field_->text());
  if (!added.error.isEmpty()) {
    showError(added.error);
    return;
  }
  if (!added.list) return;
  field_->clear();
  showError(QString());
  // added.list is a separate copy, so the owner may call setList() from inside this callback.
  onChange_(*added.list);
}

// An empty string hides the line. The text is also set as the field's accessible description, so a
// screen reader gets the error with the field it concerns.
void NotificationEmails::showError(const QString& error) {
  error_->setText(error);
  error_->setVisible(!error.isEmpty());
  field_->setAccessibleDescription(error);
}

}  // namespace corvane::ui
