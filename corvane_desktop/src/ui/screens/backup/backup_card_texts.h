#pragma once
// What the Files tab's cards show, without a widget: a set card's texts,
// chips, pills and which buttons stand and may be pressed; a running job's
// card in its pending, scanning or transfer form; the pause and resume
// messages. The cards only draw these. Pure functions; any thread.
#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <utility>
#include <vector>

#include "models/backup_job.h"
#include "models/backup_set.h"
#include "services/catalog/runner_progress.h"
#include "ui/helpers/take_over_set_flow.h"
#include "ui/platform/host_system.h"

namespace corvane::ui {

// The set's name between straight double quotes.
QString quotedName(const std::string& name);
// A model time as a local QDateTime.
QDateTime localDateTimeOf(const IsoTime& time);

// Whether the set's pause lies after `now`.
bool isPaused(const BackupSet& set, const QDateTime& now);

enum class OptionPillTone { schedule, email, emailOff, option, serverType };
struct OptionPill {
  QString text;
  OptionPillTone tone;
  QString tooltip;  // empty: none

  friend bool operator==(const OptionPill&, const OptionPill&) = default;
};
// In order: the schedule detail, the e-mail pill, "VSS" (file sets, on
// Windows only: no other system has its shadow copies), "CDP", the server
// type in capitals. VSS and CDP say in their tooltip that they have no
// effect yet.
std::vector<OptionPill> optionPills(const BackupSet& set, HostSystem system = thisHostSystem());

struct SetCardView {
  QString name;
  bool mirror = false;
  // The chip of another device's set: "Other device", with that device's
  // name when the account lists it ("Other device · LAPTOP-B").
  QString otherDevice = QStringLiteral("Other device");
  // "This device" beside the name of this machine's set when another set
  // has the same name, so the two cards say whose each one is.
  bool thisDevice = false;
  QString summaryLine;                 // "<n> folder(s) · <type> · <label>"
  std::optional<QString> sizeLine;     // "<size> · <n> files" when the size is above 0
  std::optional<QString> pausedChip;   // "Paused until <when>" while paused
  QString status;                      // the badge's status while not paused ("idle" without one)
  bool enabled = false;                // the switch
  bool switchEnabled = false;
  QStringList folderChips;             // last component of each include path
  QStringList folderPaths;             // the whole paths (the chips' tooltips)
  std::optional<QString> excludes;     // "Excludes: a, b"
  std::vector<OptionPill> pills;
  QString footer;                      // "Never run" / "Last run: <when>"
  std::optional<QString> failure;      // why the last run failed, while its status is failed
  std::optional<QString> warning;      // the last run's warning, while it completed with one
  // On a set another installation took over from this machine: who and
  // when, and that this machine no longer runs it.
  std::optional<QString> takenOver;
  bool logShown = false;
  bool editEnabled = false;
  bool deleteEnabled = false;
  bool pauseShown = false;
  bool resumeShown = false;
  bool cancelShown = false;
  bool runShown = false;
  bool runEnabled = false;
  bool takeOverShown = false;          // "Take over" on another device's set

  friend bool operator==(const SetCardView&, const SetCardView&) = default;
};
// `running`: this window runs the set (Cancel instead of Run Now).
// `runningElsewhere`: another process (the background runner, another
// window, the command line) runs it: the badge says running and Run Now
// stays shown but disabled, since this window cannot cancel that run.
// `lastJob`: the newest job row of the set the state holds, if any; when the
// set's last run failed its error is the card's reason.
// `whose`: what the card says of whose the set is beside the name.
struct SetOwnerTexts {
  QString otherDeviceName;  // the owning device's name as the account lists it, when known
  bool nameShared = false;  // another set has the same name (letter case aside)
  // This machine's take-over of the set, not settled yet: said in place of
  // the line of a set taken over from here.
  std::optional<QString> takeOverUnsettled;
};
SetCardView setCardView(const BackupSet& set, bool running, const QDateTime& now, bool runningElsewhere = false,
                        const BackupJob* lastJob = nullptr, const SetOwnerTexts& whose = {});

// Why the set's last run failed, for a person: the newest failed row's error
// ("Failed: <error>"), or where to look when no row says; nothing while the
// set's last status is not "failed" or a run of it is under way.
std::optional<QString> lastFailureText(const BackupSet& set, const BackupJob* lastJob);

// The warning of a last run that stored its points but warned ("Warning:
// <text>", the newest row's error while it completed); nothing otherwise.
std::optional<QString> lastWarningText(const BackupSet& set, const BackupJob* lastJob);

// takenOverText (take_over_set_flow.h): the card's line of a set another
// installation took over from this machine.

inline constexpr const char* kOtherDeviceTooltip =
    "Sources live on another device — Run / Edit / Delete are disabled here. Restore from cloud destinations is "
    "supported.";

// A running job's card.
struct JobCardView {
  bool pending = false;   // no progress yet
  bool scanning = false;  // the scanning form (else the transfer form)
  QString title;
  std::optional<QString> percent;  // "<p>%" in the transfer form
  int percentValue = 0;
  QString line;  // the scanning explanation, the current file, or the pending text
  std::vector<std::pair<QString, QString>> metrics;

  friend bool operator==(const JobCardView&, const JobCardView&) = default;
};
JobCardView pendingJobView(const BackupJob& job);
JobCardView progressJobView(const BackupJob& job, const RunnerProgress& progress);
// A run of another process from its job row: the counters that process last
// wrote, the elapsed time from the row's start to `now`.
JobCardView externalJobView(const BackupJob& row, const QDateTime& now);

// "<quoted name> paused for <h> hour<s> (resumes <when>)".
QString pauseMessage(const std::string& name, int hours, const QDateTime& until, const QDateTime& now);
// "<quoted name> resumed".
QString resumeMessage(const std::string& name);

}  // namespace corvane::ui
