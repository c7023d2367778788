#include "ui/screens/restore/server_restore_routing.h"

#include "ui/screens/sql_restore/sql_restore_screen.h"
#include "ui/widgets/page_context.h"

namespace corvane::ui {

bool isServerRestoreType(const std::string& type) {
  return type == "hyperv" || type == "sql" || type == "sysstate" || type == "bmr";
}

void openServerRestorePage(PageContext& context, const ManifestInfo& restorePoint) {
  // Each opening builds a fresh page from the restore point alone; the
  // Restore page stays as it was underneath.
  if (restorePoint.type == "sql") {
    openSqlRestore(context, restorePoint);
    return;
  }
  if (!isServerRestoreType(restorePoint.type)) return;
  context.presenter.showMessage(QStringLiteral("Restore pages for this backup type are not in this build yet"),
                                MessageKind::neutral);
}

}  // namespace corvane::ui
