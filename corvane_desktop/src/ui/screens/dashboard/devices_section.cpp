/*
 * Draws the dashboard's device list and keeps it in step with the app state. sync() is the path
 * from state to widgets: it reads the devices, the loading flag and the error, chooses what the
 * card shows, and hands each device to a DeviceRow through display(). Control runs back the other
 * way: a row emits activated with the id it last displayed, and open() turns that into the detail
 * page. Nothing here subscribes to state changes, so whoever changes the state has to call sync()
 * afterwards.
 */
#include "ui/screens/dashboard/devices_section.h"

#include <QtCore/QPointer>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "ui/screens/dashboard/dashboard_rules.h"
#include "ui/screens/device_detail/device_detail_rules.h"
#include "ui/screens/device_detail/device_detail_screen.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/progress_ring.h"

namespace corvane::ui {

// ---- DeviceRow

DeviceRow::DeviceRow(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("dashboard.deviceRow"));
  // Takes focus by Tab as well as by click; without it keyPressEvent() would get no keys and the
  // :focus background would not appear.
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  // The object name contains a dot, which a style sheet would read as the start of a class
  // selector, so the selectors escape it.
  setStyleSheet(QStringLiteral("QFrame#dashboard\\.deviceRow { border-radius: 8px; background: transparent; }"
                               " QFrame#dashboard\\.deviceRow:hover, QFrame#dashboard\\.deviceRow:focus"
                               " { background: %1; }")
                    .arg(AppTheme::surface().name()));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(spacing::s, spacing::s, spacing::s, spacing::s);
  row->setSpacing(spacing::m);
  icon_ = new QLabel;
  icon_->setObjectName(QStringLiteral("dashboard.deviceRow.icon"));
  icon_->setFixedSize(36, 36);
  icon_->setAlignment(Qt::AlignCenter);
  icon_->setStyleSheet(QStringLiteral("background: rgba(6, 96, 193, 22); border-radius: 8px;"));
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* nameRow = new QHBoxLayout;
  nameRow->setSpacing(spacing::s);
  name_ = new ElidedLabel;
  name_->setObjectName(QStringLiteral("dashboard.deviceRow.name"));
  name_->setFont(AppTheme::font(14, QFont::DemiBold));
  name_->setMinimumWidth(0);
  nameRow->addWidget(name_, 0);
  thisDevice_ = new Chip(QStringLiteral("This device"), AppTheme::brand());
  thisDevice_->setObjectName(QStringLiteral("dashboard.deviceRow.thisDevice"));
  nameRow->addWidget(thisDevice_);
  revoked_ = new Chip(QStringLiteral("Revoked"), AppTheme::error());
  revoked_->setObjectName(QStringLiteral("dashboard.deviceRow.revoked"));
  nameRow->addWidget(revoked_);
  nameRow->addStretch(1);
  texts->addLayout(nameRow);
  line_ = new ElidedLabel;
  line_->setObjectName(QStringLiteral("dashboard.deviceRow.line"));
  line_->setFont(AppTheme::font(12));
  line_->setColor(AppTheme::muted());
  line_->setMinimumWidth(0);
  // The text's own width is ignored, so a long line is fitted to the row instead of widening the
  // card.
  line_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  texts->addWidget(line_);
  row->addLayout(texts, 1);
  row->addWidget(iconLabel(QStringLiteral("chevron_right"), 20, AppTheme::muted()), 0, Qt::AlignVCenter);
}

// Refills the row from scratch and may be called any number of times, also with a different device
// than before, because the section reuses its rows. The pixmap and the opacity effect are rebuilt
// only when their value changes; the texts and chips are set on every call.
void DeviceRow::display(const RegisteredDevice& device, bool thisDevice, SystemTime now,
                        std::optional<SystemTime> localLastBackup) {
  id_ = device.id;
  const QString icon = platformIcon(device.platform);
  if (icon != iconName_) {
    iconName_ = icon;
    icon_->setPixmap(iconPixmap(icon, 22, AppTheme::brand()));
    icon_->setAccessibleName(QString::fromStdString(device.platform));
  }
  name_->setText(QString::fromStdString(device.displayName()));
  thisDevice_->setVisible(thisDevice);
  revoked_->setVisible(device.isRevoked());
  // The local backup time belongs to this machine, so another device's row gets none even when the
  // caller passes one.
  line_->setText(deviceLine(device, now, thisDevice ? localLastBackup : std::nullopt));
  // Comparing doubles exactly works here because opacity_ only ever holds one of these two
  // constants. It starts at 1.0, so a row that never showed a revoked device never gets an effect.
  const double opacity = device.isRevoked() ? 0.55 : 1.0;
  if (opacity != opacity_) {
    opacity_ = opacity;
    if (opacity < 1.0) {
      auto* effect = new QGraphicsOpacityEffect(this);
      effect->setOpacity(opacity);
      setGraphicsEffect(effect);
    } else {
      // The widget owns its effect, and setting null deletes the old one, so no pointer to it is
      // kept.
      setGraphicsEffect(nullptr);
    }
  }
  QString name = name_->text();
  if (thisDevice) name += QStringLiteral(", this device");
  if (device.isRevoked()) name += QStringLiteral(", revoked");
  setAccessibleName(name);
  setAccessibleDescription(line_->text());
}

QString DeviceRow::nameText() const { return name_->text(); }
QString DeviceRow::lineText() const { return line_->text(); }
// Asks whether the chip is shown within the row, which is true even while the row or its window is
// not on screen; isVisible() would be false then.
bool DeviceRow::thisDeviceShown() const { return thisDevice_->isVisibleTo(this); }
bool DeviceRow::revokedShown() const { return revoked_->isVisibleTo(this); }

void DeviceRow::mouseReleaseEvent(QMouseEvent* event) {
  // The release must still fall inside the row, so pressing and then dragging off opens nothing.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit activated(QString::fromStdString(id_));
    return;
  }
  QFrame::mouseReleaseEvent(event);
}

void DeviceRow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    emit activated(QString::fromStdString(id_));
    return;
  }
  QFrame::keyPressEvent(event);
}

// ---- RegisteredDevicesSection

RegisteredDevicesSection::RegisteredDevicesSection(PageContext& context, std::function<SystemTime()> now,
                                                   QWidget* parent)
    : QFrame(parent), context_(context), now_(std::move(now)) {
  setObjectName(QStringLiteral("dashboard.devices"));
  setProperty("card", true);
  setAccessibleName(QStringLiteral("Your Devices"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(spacing::l + 4, spacing::l, spacing::l + 4, spacing::l);
  column->setSpacing(spacing::s);

  auto* header = new QHBoxLayout;
  header->setSpacing(spacing::s);
  auto* title =
      named(textLabel(QStringLiteral("Your Devices"), 16, QFont::Bold), QStringLiteral("dashboard.devices.title"));
  header->addWidget(title);
  count_ = new Chip(QString(), AppTheme::brand());
  count_->setObjectName(QStringLiteral("dashboard.devices.count"));
  header->addWidget(count_);
  header->addStretch(1);
  refresh_ = new QToolButton;
  refresh_->setObjectName(QStringLiteral("dashboard.devices.refresh"));
  refresh_->setToolTip(QStringLiteral("Refresh device list"));
  refresh_->setAccessibleName(QStringLiteral("Refresh device list"));
  refresh_->setAutoRaise(true);
  refresh_->setFixedSize(32, 32);
  refresh_->setIconSize(QSize(18, 18));
  // The ring is a child of the button and in no layout, so it is placed by hand: a ring of 16 in a
  // button of 32 leaves (32 - 16) / 2 = 8 on each side.
  refreshRing_ = new ProgressRing(context.bridge, 16, refresh_);
  refreshRing_->setObjectName(QStringLiteral("dashboard.devices.refresh.ring"));
  refreshRing_->move(8, 8);
  refreshRing_->hide();
  connect(refresh_, &QToolButton::clicked, this, [this] {
    context_.bridge.state().loadRegisteredDevices();
    sync();  // the load is marked already: the button waits from this turn on
  });
  header->addWidget(refresh_);
  column->addLayout(header);

  error_ = new QFrame;
  error_->setObjectName(QStringLiteral("dashboard.devices.error"));
  const QColor red = AppTheme::error();
  // Every %1, %2 and %3 occurs twice, and one arg() call fills both places. The last number is
  // alpha out of 255: 20 is about 8 % for the fill, 80 about 31 % for the border.
  error_->setStyleSheet(QStringLiteral("QFrame#dashboard\\.devices\\.error { background: rgba(%1,%2,%3,20);"
                                       " border: 1px solid rgba(%1,%2,%3,80); border-radius: 8px; }"
                                       " QLabel { background: transparent; border: none; }")
                            .arg(red.red())
                            .arg(red.green())
                            .arg(red.blue()));
  auto* errorRow = new QHBoxLayout(error_);
  errorRow->setContentsMargins(spacing::m, spacing::s + 2, spacing::m, spacing::s + 2);
  errorRow->setSpacing(spacing::s);
  errorRow->addWidget(iconLabel(QStringLiteral("error_outline"), 18, red), 0, Qt::AlignTop);
  errorText_ = named(wrappedLabel(QString(), 13), QStringLiteral("dashboard.devices.error.text"));
  errorText_->setStyleSheet(QStringLiteral("color: %1;").arg(red.darker(130).name()));
  errorRow->addWidget(errorText_, 1);
  column->addWidget(error_);

  ring_ = new ProgressRing(context.bridge, 28);
  ring_->setObjectName(QStringLiteral("dashboard.devices.ring"));
  column->addWidget(ring_, 0, Qt::AlignHCenter);
  empty_ = new QLabel(QStringLiteral("No devices registered yet."));
  empty_->setObjectName(QStringLiteral("dashboard.devices.empty"));
  empty_->setTextFormat(Qt::PlainText);
  empty_->setProperty("muted", true);
  column->addWidget(empty_);
  auto* rows = new QWidget;
  rowsLayout_ = new QVBoxLayout(rows);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(2);
  column->addWidget(rows);
  // Until this runs, the error row, the ring and the empty text would all count as visible
  // together.
  sync();
}

void RegisteredDevicesSection::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  if (firstShown_) return;
  firstShown_ = true;
  // At the loop's next turn (after the first frame), and only if the section is still shown then.
  QPointer<RegisteredDevicesSection> self(this);
  // The posted call can outlive the section; the QPointer turns null when the section is
  // destroyed, and the call then does nothing. firstShown_ is already set, so hiding and showing
  // the section again posts no second call.
  context_.bridge.loop().post([self] {
    if (self && self->isVisible()) self->firstLoad();
  });
}

// Sets askedFirstLoad_ even when the list is filled or a load is running, so a later call does
// nothing. It does not redraw; the load shows at the next sync().
void RegisteredDevicesSection::firstLoad() {
  if (askedFirstLoad_) return;
  askedFirstLoad_ = true;
  AppState& state = context_.bridge.state();
  if (state.registeredDevices().empty() && !state.devicesLoading()) state.loadRegisteredDevices();
}

// Safe to repeat, since it derives everything from the current state. With an empty list the error
// wins, then the ring while loading, then the empty text; with devices present all three are
// hidden, even if the last load failed.
void RegisteredDevicesSection::sync() {
  const AppState& state = context_.bridge.state();
  const auto& devices = state.registeredDevices();
  const bool loading = state.devicesLoading();
  const auto& failure = state.devicesError();

  count_->setVisible(!devices.empty());
  count_->setText(QString::number(devices.size()));
  count_->setAccessibleName(QStringLiteral("%1 devices").arg(devices.size()));
  refresh_->setEnabled(!loading);
  // True when the ring or the icon disagrees with the loading flag. On the first idle call the
  // ring already matches, but the icon is null, so it gets set; on the next idle call both match
  // and no pixmap is made.
  if (refreshRing_->isVisibleTo(refresh_) != loading || refresh_->icon().isNull() == !loading) {
    refresh_->setIcon(loading ? QIcon() : QIcon(iconPixmap(QStringLiteral("refresh"), 18, AppTheme::ink())));
    refreshRing_->setVisible(loading);
  }

  const bool showError = failure.has_value() && devices.empty();
  error_->setVisible(showError);
  if (showError) {
    const QString text = QStringLiteral("Could not load device list: ") + QString::fromStdString(*failure);
    if (errorText_->text() != text) errorText_->setText(text);
    error_->setAccessibleName(text);
  }
  ring_->setVisible(!showError && devices.empty() && loading);
  empty_->setVisible(!showError && devices.empty() && !loading);

  const std::size_t shown = devices.size();
  // Rows are added but never removed. After five devices shrink to three, the rows at index 3 and
  // 4 are hidden below and kept for reuse. The handler takes the id from the signal, not from a
  // position, so a reused row opens the device it now shows.
  while (rows_.size() < shown) {
    auto* row = new DeviceRow;
    connect(row, &DeviceRow::activated, this, [this](const QString& id) { open(id); });
    rowsLayout_->addWidget(row);
    rows_.push_back(row);
  }
  // Read once, so that all rows measure their times from the same moment.
  const SystemTime now = now_();
  // May be unset; then no row counts as this machine.
  const auto& myId = state.settings().deviceId;
  const std::optional<SystemTime> localLastBackup = newestCompletedBackup(state.recentJobs());
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (i < shown) {
      // This machine's own row names the system it runs (the account is told "windows").
      const bool mine = myId && devices[i].id == *myId;
      const std::string osText = mine ? state.osVersionText() : std::string();
      rows_[i]->display(shownDeviceRecord(devices[i], mine, thisHostSystem(), osText), mine, now, localLastBackup);
    }
    rows_[i]->setVisible(i < shown);
  }
}

// Skips the hidden spare rows. Visibility is asked relative to the section, so the result is right
// even while the dashboard is not on screen.
std::vector<DeviceRow*> RegisteredDevicesSection::rows() const {
  std::vector<DeviceRow*> shown;
  for (DeviceRow* row : rows_) {
    if (row->isVisibleTo(this)) shown.push_back(row);
  }
  return shown;
}

void RegisteredDevicesSection::open(const QString& deviceId) {
  openDeviceDetail(context_, deviceId.toStdString(), now_);
}

}  // namespace corvane::ui
