#pragma once
// Which volume Windows Server Backup writes a run's tree to. wbadmin takes a
// volume (or a share) as its target, writes "<volume>\WindowsImageBackup" at
// its root, and refuses a target that is part of the backup; an image also
// may not go to a critical volume (the system drive always is one, since
// "-allCritical" includes it). So the runners stage on a volume that is
// fixed, not excluded (the system drive, the critical volumes and, for an
// image, the included ones), has the room the run needs, and has no
// WindowsImageBackup folder at its root yet: a run must never mix its tree
// with, or later delete, a backup it did not make.
//
// Pure function over what detection and the drive map report; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct StagingCandidate {
  std::string drive;          // "E:" as reported
  bool fixed = false;         // a fixed disk (not removable, optical, network or RAM)
  std::int64_t freeBytes = 0;
  bool rootExists = false;    // "<drive>\" can be reached through the drive map
  bool holdsImageTree = false;  // "<drive>\WindowsImageBackup" already exists
  // Whose that tree is when a run of this agent marked it ("a Corvane backup
  // still running is writing it"); empty for a tree the agent did not make.
  std::string imageTreeWhose;
};

struct StagingPick {
  std::optional<std::string> drive;   // upper case, "E:"
  // One line per volume passed over, in the order considered:
  // "<drive> <reason>" ("is part of the backup", "is not a fixed volume",
  // "has <n> bytes free, <m> needed", "already holds WindowsImageBackup"
// (with "(<whose>)" when the agent's run marked it),
  // "cannot be reached").
  std::vector<std::string> passedOver;
};

// Considers the candidates in drive-letter order (the same letter twice: the
// first report counts) and takes the first that qualifies. `excluded` holds
// drives in any case ("c:", "E:"); `requiredBytes` is the room the run needs.
StagingPick pickStagingDrive(const std::vector<StagingCandidate>& candidates, const std::vector<std::string>& excluded,
                             std::int64_t requiredBytes);

// "E:" for "e:", " e: " and "E:\"; empty text for anything that is not one
// letter and a colon.
std::string normalizeDrive(const std::string& text);

}  // namespace corvane
