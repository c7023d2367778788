/*
 * Builds the fixed choice lists, each a function-local static filled on the first call and
 * returned by reference from then on. Callers may keep the reference, as the vectors live until
 * the program ends.
 */
#include "ui/screens/schedule/schedule_options.h"

namespace corvane::ui {

const std::vector<ScheduleOption>& cdpIntervals() {
  static const std::vector<ScheduleOption> options = {{QStringLiteral("Every 5 minutes"), 5},
                                                      {QStringLiteral("Every 15 minutes"), 15},
                                                      {QStringLiteral("Every 30 minutes"), 30},
                                                      {QStringLiteral("Every hour"), 60}};
  return options;
}

const std::vector<ScheduleOption>& bandwidthLimits() {
  static const std::vector<ScheduleOption> options = {
      {QStringLiteral("Unlimited"), 0}, {QStringLiteral("1 Mbps"), 1},   {QStringLiteral("5 Mbps"), 5},
      {QStringLiteral("10 Mbps"), 10},  {QStringLiteral("25 Mbps"), 25}, {QStringLiteral("50 Mbps"), 50},
      {QStringLiteral("100 Mbps"), 100}};
  return options;
}

const std::vector<ScheduleOption>& windowHours() {
  static const std::vector<ScheduleOption> options = [] {
    std::vector<ScheduleOption> hours;
    // The hour is padded to two digits, so 7 gives "07:00". Starting at 0 makes an entry's index
    // equal to its hour, so index 22 selects 22:00.
    for (int h = 0; h < 24; ++h) hours.push_back({QStringLiteral("%1:00").arg(h, 2, 10, QLatin1Char('0')), h});
    return hours;
  }();
  return options;
}

}  // namespace corvane::ui
