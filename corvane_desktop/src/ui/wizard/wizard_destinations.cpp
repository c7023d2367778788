/*
 * Checks, words and stores the ordered list of destinations a wizard has gathered. The summary and
 * the panel line go through the same three cases: cloud by its label alone, an entry with a path,
 * and an entry without one as root.
 */
#include "ui/wizard/wizard_destinations.h"

#include <QtCore/QStringList>

namespace corvane::ui {

namespace {

QString label(BackupDestination kind) { return QString::fromStdString(destinationLabel(kind)); }

}  // namespace

bool WizardDestinations::isValid() const {
  if (destinations.empty()) return false;
  for (const auto& d : destinations)
    if (!d.isValid()) return false;
  return true;
}

QString WizardDestinations::summary() const {
  if (destinations.empty()) return QStringLiteral("(no destinations)");
  QStringList parts;
  for (const auto& d : destinations) {
    // Cloud comes first so that it never gets a path or "(root)". The two-argument arg fills both
    // places in one pass, so a path that holds "%1" comes out unchanged.
    if (d.destination() == BackupDestination::cloud)
      parts << label(d.destination());
    else if (d.localPath() && !d.localPath()->empty())
      parts << QStringLiteral("%1 (%2)").arg(label(d.destination()), QString::fromStdString(*d.localPath()));
    else
      parts << label(d.destination()) + QStringLiteral(" (root)");
  }
  return parts.join(QStringLiteral(" + "));
}

void WizardDestinations::applyTo(BackupSetFields& set) const {
  set.destinations = destinations;
  if (destinations.empty()) return;
  // These single fields mirror the first entry, so reordering the list changes them. An empty list
  // clears set.destinations but leaves both as they were.
  set.destinationId = destinationStoredId(destinations.front().destination());
  set.destinationPath = destinations.front().localPath();
}

QString wizardDestinationPanelLine(const DestinationConfig& d) {
  if (d.destination() == BackupDestination::cloud) return label(d.destination());
  if (d.localPath() && !d.localPath()->empty())
    return label(d.destination()) + QStringLiteral(" — ") + QString::fromStdString(*d.localPath());
  return label(d.destination()) + QStringLiteral(" (root)");
}

}  // namespace corvane::ui
