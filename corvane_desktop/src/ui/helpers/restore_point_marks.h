#pragma once
// The window's words for what `restore list` marks " !" and " *", from the
// one judgement of restore_point_notes.h: the short tags a restore point's
// card, picker entry or header carries ("Backup failed", "Dated ahead"), the
// sentences its notice says, and the notice itself: an amber box with a
// warning icon, shown only when there is something to say. The Restore page
// and the server restore pages use these alike. Texts any thread; the box
// on the GUI thread.
#include <QtCore/QString>
#include <QtCore/QStringList>

#include "common/time_format.h"
#include "services/catalog/manifest_info.h"
#include "ui/widgets/tinted_box.h"

namespace corvane::ui {

// "Backup failed", "Dated ahead", in that order; empty for a point with
// nothing to say.
QStringList restorePointTags(const ManifestInfo& point, SystemTime now);
// The tags after an entry's own text: "14:05  ·  Backup failed".
QString withRestorePointTags(const QString& text, const ManifestInfo& point, SystemTime now);
// The notes as sentences (restorePointNotesText); empty when none.
QString restorePointNote(const ManifestInfo& point, SystemTime now);
// What a restore of the point lacks, as a sentence: "This restore point
// lacks 1 item its backup could not store: readme.txt."; empty for a point
// of a backup that stored everything.
QString restorePointLacksSentence(const ManifestInfo& point);

// The amber notice named `name`, its text label "<name>.text"; hidden.
TintedBox* restorePointNoteBox(const QString& name);
// Shows `text` in the notice, or hides it when `text` is empty.
void showRestorePointNote(TintedBox* box, const QString& text);

}  // namespace corvane::ui
