#pragma once
// Opening a server restore point from the Restore page: its type, compared
// exactly ("hyperv", "sql", "sysstate", "bmr"), decides which restore page is
// pushed above the window, created with the restore point as its only
// argument. The routing keeps no state; closing the pushed page shows the
// Restore page as it was. GUI thread.
#include "services/catalog/manifest_info.h"

namespace corvane::ui {

struct PageContext;

// True for the four server types this routing serves.
bool isServerRestoreType(const std::string& type);

// Pushes the type's restore page; does nothing for any other type.
void openServerRestorePage(PageContext& context, const ManifestInfo& restorePoint);

}  // namespace corvane::ui
