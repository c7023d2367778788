#pragma once
// FileLogModel: the rows of a report's "Detailed File Log" for a table view
// (path, size, status label), read straight from the report's file list on
// demand, so only the rows in view are ever formatted. Even rows and odd
// rows take two shades. GUI thread.
#include <QtCore/QAbstractTableModel>

#include <memory>

#include "models/json_reading.h"

namespace corvane::ui {

class FileLogModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit FileLogModel(QObject* parent = nullptr);
  // The report's "file_details" list of file objects ({path, size,
  // status}); anything else is empty. The report is shared, not copied.
  void setReport(std::shared_ptr<const Json> report);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::shared_ptr<const Json> report_;
  const Json* files_ = nullptr;
};

}  // namespace corvane::ui
