#pragma once
// WizardDestinations: the destinations a wizard's Destination step edits,
// as an immutable ordered list (the first entry is the set's primary
// destination). Wizards start from one cloud entry; the step never leaves
// the list empty. Pure; any thread.
#include <QtCore/QString>

#include <vector>

#include "models/backup_set.h"
#include "models/destination_config.h"

namespace corvane::ui {

struct WizardDestinations {
  std::vector<DestinationConfig> destinations{DestinationConfig(BackupDestination::cloud)};

  // Not empty, and every entry valid (a folder kind needs its path; the S3
  // and Azure kinds need settings the step cannot enter).
  bool isValid() const;
  // "(no destinations)", else the entries joined by " + ": "Corvane Cloud",
  // "<label> (<path>)", "<label> (root)".
  QString summary() const;
  WizardDestinations copyWith(std::vector<DestinationConfig> list) const { return {std::move(list)}; }
  // The list, and the first entry's kind id and path as the set's
  // single-destination fields.
  void applyTo(BackupSetFields& set) const;

  bool operator==(const WizardDestinations&) const = default;
};

// "<n>. <line>" lines of the step's summary panel: "Corvane Cloud",
// "<label> — <path>", "<label> (root)".
QString wizardDestinationPanelLine(const DestinationConfig& entry);

}  // namespace corvane::ui
