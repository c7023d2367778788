#include "ui/screens/restore/server_restore_routing.h"

#include "ui/widgets/page_context.h"

namespace corvane::ui {

bool isServerRestoreType(const std::string& type) {
  return type == "hyperv" || type == "sql" || type == "sysstate" || type == "bmr";
}

void openServerRestorePage(PageContext& context, const ManifestInfo& restorePoint) {
  if (!isServerRestoreType(restorePoint.type)) return;
  // The four server restore pages are not part of this build yet: say so
  // rather than open nothing.
  context.presenter.showMessage(QStringLiteral("Restore pages for server backups are not in this build yet"),
                                MessageKind::neutral);
}

}  // namespace corvane::ui
