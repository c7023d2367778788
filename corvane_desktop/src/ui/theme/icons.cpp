/*
 * Draws the window's icons as glyphs of the icon font. A name goes through iconGlyph() to a code
 * point, and iconPixmap() paints that in a size and colour and keeps the result in Qt's global
 * pixmap cache; iconLabel() and the fallback of appIcon() build on it. AppTheme::apply() has to
 * load the font before the first icon is painted. The application's own picture comes from the
 * resources instead, and destinationIconName() answers names from the same table.
 */
#include "ui/theme/icons.h"

#include <QtGui/QPainter>
#include <QtGui/QPixmapCache>
#include <QtWidgets/QLabel>

#include <map>

#include "ui/theme/app_theme.h"

namespace corvane::ui {

// The table is built once, on the first call. Some names stand under several pages; such repeats
// must carry the same code point, because the map keeps just one entry per name. A code point has
// to fit the single UTF-16 unit of char16_t.
QString iconGlyph(const QString& name) {
  // Code points of the Material icon font for the icons the window uses.
  static const std::map<QString, char16_t> glyphs = {
      // The account pages.
      {"lock_reset", 0xeade}, {"mark_email_read", 0xf18c}, {"send", 0xe163}, {"devices", 0xe1b1},
      {"key", 0xe73c}, {"lock", 0xe897}, {"visibility", 0xe8f4}, {"visibility_off", 0xe8f5},
      {"lock_clock", 0xef57}, {"public", 0xe80b},
      {"dashboard", 0xe871}, {"backup", 0xe864}, {"restore", 0xe8b3}, {"schedule", 0xe8b5},
      {"description", 0xe873}, {"people", 0xe7fb}, {"settings", 0xe8b8}, {"info", 0xe88e},
      {"shield", 0xe9e0}, {"verified_user", 0xe8e8}, {"warning", 0xe002}, {"check_circle", 0xe86c},
      {"check", 0xe5ca}, {"download", 0xf090}, {"arrow_downward", 0xe5db}, {"miscellaneous_services", 0xf10c},
      {"content_copy", 0xe14d}, {"wifi", 0xe63e}, {"error", 0xe000}, {"error_outline", 0xe001},
      {"cloud_upload", 0xe2c3}, {"cloud_done", 0xe2bf}, {"cloud_off", 0xe2c1}, {"help", 0xe887},
      {"arrow_back", 0xe5c4}, {"close", 0xe5cd}, {"network_check", 0xe640}, {"refresh", 0xe5d5},
      {"security", 0xe32a}, {"sync", 0xe627}, {"history", 0xe889}, {"info_outline", 0xe88f},
      {"admin_panel_settings", 0xef3d}, {"cell_tower", 0xebba}, {"extension", 0xe87b}, {"build", 0xe869},
      {"help_outline", 0xe8fd}, {"cancel", 0xe5c9}, {"remove_circle_outline", 0xe15d}, {"delete", 0xe872},
      {"stop", 0xe047}, {"folder", 0xe2c7}, {"calendar_today", 0xe935}, {"delete_forever", 0xe92b},
      {"person_add", 0xe7fe}, {"person", 0xe7fd}, {"email", 0xe0be}, {"send", 0xe163},
      {"more_vert", 0xe5d4}, {"edit", 0xe3c9}, {"desktop_windows", 0xe30c}, {"dns", 0xe875},
      {"laptop_mac", 0xe320}, {"laptop", 0xe31e}, {"phone_iphone", 0xe325}, {"phone_android", 0xe324},
      {"devices", 0xe1b1},
      {"system_update", 0xe62a}, {"gpp_maybe", 0xf014}, {"cloud_download", 0xe2c0}, {"unarchive", 0xe169},
      {"open_in_new", 0xe89e}, {"bug_report", 0xe868}, {"public", 0xe80b}, {"menu_book", 0xea19},
      {"support_agent", 0xf0e2}, {"gavel", 0xe90e}, {"policy", 0xea17}, {"update", 0xe923},
      // The Reports page.
      {"block", 0xe14b}, {"date_range", 0xe916}, {"mail", 0xe158}, {"bar_chart", 0xe26b},
      {"search", 0xe8b6}, {"inbox", 0xe156}, {"assessment", 0xe85c},
      // The Settings and credential vault pages.
      {"add", 0xe145}, {"notifications", 0xe7f4}, {"tune", 0xe429}, {"speed", 0xe9e4},
      {"hourglass_empty", 0xe88b}, {"lock_open", 0xe898}, {"no_encryption", 0xe641}, {"chevron_right", 0xe5cc},
      {"play_arrow", 0xe037},
      // The Dashboard and the Schedule page.
      {"folder_open", 0xe2c8}, {"fiber_manual_record", 0xe061},
      // The server wizards and the Server Backup tab.
      {"arrow_forward", 0xe5c8}, {"storage", 0xe1db}, {"settings_backup_restore", 0xe8ba},
      {"event_repeat", 0xeb7b}, {"usb", 0xe1e0}, {"swap_horiz", 0xe8d4}, {"checklist", 0xe6b1},
      {"alt_route", 0xf184}, {"folder_open", 0xe2c8}, {"play_arrow", 0xe037}, {"remove", 0xe15b},
      {"memory", 0xe322}, {"computer", 0xe30a}, {"lan", 0xeb2f}, {"cloud", 0xe2bd},
      {"chevron_right", 0xe5cc}, {"event", 0xe878}, {"tune", 0xe429}, {"label", 0xe892},
      {"cloud_queue", 0xe2c2}, {"add_to_drive", 0xe65c}, {"inventory_2", 0xe1a1}, {"hard_drive", 0xf80e}, {"key_off", 0xeb84},
      // The encryption pages.
      {"expand_more", 0xe5cf}, {"expand_less", 0xe5ce},
      // The Backup page.
      {"pause", 0xe034}, {"pause_circle", 0xe1a2}, {"create_new_folder", 0xe2cc}, {"cloud_circle", 0xe2be},
      // The AI Assets tab and its wizard.
      {"auto_awesome", 0xe65f}, {"search_off", 0xea76}, {"forum", 0xe0bf}, {"psychology", 0xea4a},
      {"science", 0xea4b}, {"dataset", 0xf8ee},
      // The server restore pages.
      {"power_settings_new", 0xe8ac}, {"arrow_drop_down", 0xe5c5}, {"replay", 0xe042},
      // The restore page's ZIP destination.
      {"save", 0xe161},
  };
  const auto it = glyphs.find(name);
  // An unknown name gets 0xe887, the table's "help" glyph, so a misspelt name shows as a wrong
  // icon and not as an empty space.
  return QString(QChar(it == glyphs.end() ? char16_t{0xe887} : it->second));
}

QPixmap iconPixmap(const QString& name, int px, const QColor& color) {
  // Lists draw the same few icons hundreds of times; a glyph is shaped and
  // painted once per name, size and colour.
  const QString key = QStringLiteral("corvane.icon.%1.%2.%3").arg(name).arg(px).arg(color.rgba(), 8, 16);
  // The key holds all that shapes the picture, the colour as hex with alpha:
  // corvane.icon.shield.64.ff0660c1. It does not hold the font, so a glyph painted before the font
  // was loaded would keep being answered afterwards.
  QPixmap cached;
  if (QPixmapCache::find(key, &cached)) return cached;
  QPixmap pm(px, px);
  // A new pixmap's content is undefined, so it has to be cleared before the glyph is drawn.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::TextAntialiasing);
  QFont f(AppTheme::iconFamily());
  f.setPixelSize(px);
  p.setFont(f);
  p.setPen(color);
  p.drawText(QRect(0, 0, px, px), Qt::AlignCenter, iconGlyph(name));
  // Painting has to end before the pixmap is shared with the cache and the caller.
  p.end();
  // The cache may evict an entry at any time; the next call then simply paints it again.
  QPixmapCache::insert(key, pm);
  return pm;
}

// Without a parent the label belongs to the caller until a layout or widget adopts it. Its
// accessible name is the raw icon name, such as "lock".
QLabel* iconLabel(const QString& name, int px, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(iconPixmap(name, px, color));
  label->setFixedSize(px, px);
  label->setAccessibleName(name);
  return label;
}

// Answers a null pixmap when the resource cannot be read. The picture is loaded and scaled anew on
// each call, fitting into px by px with its proportions kept.
QPixmap appIconPixmap(int px) {
  QPixmap pm(QStringLiteral(":/icons/app_icon.png"));
  if (pm.isNull()) return {};
  return pm.scaled(px, px, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QIcon appIcon() {
  QIcon icon(QStringLiteral(":/icons/app_icon.png"));
  // The brand shield stands in when the resource gives no icon.
  if (icon.isNull()) icon = QIcon(iconPixmap(QStringLiteral("shield"), 64, AppTheme::brand()));
  return icon;
}

QString destinationIconName(BackupDestination kind) {
  // Without a default case, compilers can warn when a new destination is not handled. Each name
  // must exist in iconGlyph(), or the help glyph appears.
  switch (kind) {
    case BackupDestination::cloud: return QStringLiteral("cloud");
    case BackupDestination::localPc: return QStringLiteral("computer");
    case BackupDestination::networkPc: return QStringLiteral("lan");
    case BackupDestination::googleDrive: return QStringLiteral("add_to_drive");
    case BackupDestination::oneDrive: return QStringLiteral("cloud_upload");
    case BackupDestination::s3Compatible: return QStringLiteral("inventory_2");
    case BackupDestination::azureBlob: return QStringLiteral("cloud_queue");
  }
  // Reached just by a value outside the listed destinations.
  return QStringLiteral("cloud");
}

}  // namespace corvane::ui
