/*
 * Presents the file list of a report as a read-only table of path, size and status. Setting a
 * report swaps the data inside a model reset, and cells are then read from the JSON and formatted
 * on demand, with no row copies kept.
 */
#include "ui/screens/reports/file_log_model.h"

#include <QtGui/QBrush>
#include <QtGui/QFont>

#include "ui/screens/reports/report_json.h"
#include "ui/screens/reports/report_rules.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/formatting.h"

namespace corvane::ui {

FileLogModel::FileLogModel(QObject* parent) : QAbstractTableModel(parent) {}

// Both members change between the begin and end calls, so a view never sees rows of one report
// with the count of another. A null report empties the table.
void FileLogModel::setReport(std::shared_ptr<const Json> report) {
  beginResetModel();
  report_ = std::move(report);
  // A plain pointer, so report_ must be held for as long as files_ is used.
  files_ = report_ ? &listAt(*report_, "file_details") : nullptr;
  endResetModel();
}

int FileLogModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() || !files_ ? 0 : static_cast<int>(files_->size());
}

int FileLogModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QVariant FileLogModel::data(const QModelIndex& index, int role) const {
  // Without a report rowCount() is 0, so this also keeps the null files_ from being dereferenced.
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const Json& file = (*files_)[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      if (index.column() == 0) return textAt(file, "path");
      if (index.column() == 1) return formatBytes(countAt(file, "size"));
      return fileStatusLabel(textAt(file, "status"));
    case Qt::ToolTipRole:
      return index.column() == 0 ? QVariant(textAt(file, "path")) : QVariant();
    case Qt::FontRole:
      if (index.column() == 0) {
        QFont mono(QStringLiteral("Consolas"));
        // Lets Qt choose another fixed-width font where Consolas is not installed.
        mono.setStyleHint(QFont::Monospace);
        mono.setPixelSize(12);
        return mono;
      }
      return AppTheme::font(12);
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(Qt::AlignVCenter | (index.column() == 1 ? Qt::AlignRight : Qt::AlignLeft));
    case Qt::BackgroundRole:
      // Row 0 is white, row 1 tinted, and so on.
      return QBrush(index.row() % 2 == 0 ? QColor(Qt::white) : AppTheme::surface());
    default:
      return {};
  }
}

QVariant FileLogModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::DisplayRole) {
    static const char* const titles[] = {"File Path", "Size", "Status"};
    return section >= 0 && section < 3 ? QString::fromLatin1(titles[section]) : QString();
  }
  if (role == Qt::TextAlignmentRole) {
    return QVariant::fromValue(Qt::AlignVCenter | (section == 1 ? Qt::AlignRight : Qt::AlignLeft));
  }
  return {};
}

}  // namespace corvane::ui
