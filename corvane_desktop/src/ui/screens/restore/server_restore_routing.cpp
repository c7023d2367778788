#include "ui/screens/restore/server_restore_routing.h"

#include "ui/screens/server_restore/bmr_restore_screen.h"
#include "ui/screens/server_restore/hyperv_restore_screen.h"
#include "ui/screens/server_restore/system_state_restore_screen.h"
#include "ui/screens/server_restore/sql_restore_screen.h"
#include "ui/widgets/page_context.h"

namespace corvane::ui {

namespace {

// Pushes a page that took its title from the restore point.
void push(PageContext& context, Page* page) { context.presenter.push(page, page->windowTitle()); }

}  // namespace

bool isServerRestoreType(const std::string& type) {
  return type == "hyperv" || type == "sql" || type == "sysstate" || type == "bmr";
}

void openServerRestorePage(PageContext& context, const ManifestInfo& restorePoint) {
  // Each opening builds a fresh page from the restore point alone; the
  // Restore page stays as it was underneath.
  if (restorePoint.type == "hyperv") return push(context, new HypervRestoreScreen(context, restorePoint));
  if (restorePoint.type == "sql") {
    openSqlRestore(context, restorePoint);
    return;
  }
  if (restorePoint.type == "sysstate") return push(context, new SystemStateRestoreScreen(context, restorePoint));
  if (restorePoint.type == "bmr") return push(context, new BmrRestoreScreen(context, restorePoint));
}

}  // namespace corvane::ui
