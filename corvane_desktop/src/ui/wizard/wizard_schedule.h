#pragma once
// WizardSchedule: the schedule a wizard's Schedule step edits, as an
// immutable value of the five schedule fields of a backup set. A wizard
// starts from a default of its own; fields the current type does not use
// keep whatever they held, and a save copies all five unchanged. Pure; any
// thread.
#include <QtCore/QDate>
#include <QtCore/QString>

#include <array>
#include <cstdint>
#include <optional>

#include "models/backup_set.h"
#include "ui/helpers/schedule_text.h"

namespace corvane::ui {

// The arguments of WizardSchedule::copyWith: an absent value keeps the
// field, so a field cannot be cleared this way.
struct WizardScheduleChange {
  std::optional<QString> type{};
  std::optional<QString> time{};
  std::optional<std::int64_t> dayOfWeek{};
  std::optional<std::int64_t> dayOfMonth{};
  std::optional<QDate> oneTimeDate{};
};

struct WizardSchedule {
  QString type = QStringLiteral("daily");  // manual, hourly, daily, weekly, biweekly, monthly
  QString time = QStringLiteral("02:00");  // "HH:MM"
  std::optional<std::int64_t> dayOfWeek{};   // 1 = Monday .. 7 = Sunday
  std::optional<std::int64_t> dayOfMonth{};  // 1 .. 31
  std::optional<QDate> oneTimeDate{};        // the local day of a one-time run

  WizardSchedule copyWith(const WizardScheduleChange& change) const;
  // The change a pick in the Frequency list sends: the new type, and the day
  // of week (monthly: day of month) set to 1 when unset and the new type
  // needs it.
  WizardSchedule withFrequency(const QString& newType) const;
  // "Every Sun at 02:00", "Manual — run only when you click Backup Now", ...
  QString summary() const;
  ScheduleFields fields() const;
  // The five schedule fields of a new set, copied as they stand (the date
  // as the local midnight of the day).
  void applyTo(BackupSetFields& set) const;

  bool operator==(const WizardSchedule&) const = default;
};

// The Frequency list: value and label, in order.
struct WizardFrequency {
  const char* value;
  const char* label;
};
const std::array<WizardFrequency, 6>& wizardFrequencies();

}  // namespace corvane::ui
