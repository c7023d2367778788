#pragma once
// The offered values of the Schedule page's lists, each a label and the
// number stored: the continuous-protection intervals (minutes), the upload
// limits (Mbps, 0 = unlimited) and the 24 whole hours of the backup window.
// Any thread.
#include <QtCore/QString>

#include <vector>

namespace corvane::ui {

struct ScheduleOption {
  QString label;
  qlonglong value;
};

// "Every 5 minutes" (5), "Every 15 minutes" (15), "Every 30 minutes" (30), "Every hour" (60).
const std::vector<ScheduleOption>& cdpIntervals();
// "Unlimited" (0), "1 Mbps" (1), "5 Mbps", "10 Mbps", "25 Mbps", "50 Mbps", "100 Mbps".
const std::vector<ScheduleOption>& bandwidthLimits();
// "00:00" (0) .. "23:00" (23).
const std::vector<ScheduleOption>& windowHours();

}  // namespace corvane::ui
