#pragma once
// The rules and texts of choosing a backup set's destinations, written once
// for the set editor and the wizards: ticking and unticking a kind, typing
// its folder, finding the local Google Drive and OneDrive sync folders, each
// row's texts, the summary line, and the checks a save makes beyond
// DestinationConfig::isValid. Pure functions over values, apart from the
// detection, which asks a SyncFolderEnvironment; any thread.
//
// A destinations list is never left empty by these rules: unticking the last
// kind puts back one cloud entry without a path.
#include <QtCore/QString>

#include <optional>
#include <string>
#include <vector>

#include "models/backup_destination.h"
#include "models/destination_config.h"
#include "ui/platform/host_system.h"

namespace corvane::ui {

// What detection may read of the machine: the environment variables
// USERPROFILE, OneDriveCommercial, OneDrive and OneDriveConsumer, and whether
// a folder exists (drive folders such as "G:\My Drive" included). Tests plant
// folders behind a fake.
class SyncFolderEnvironment {
 public:
  virtual ~SyncFolderEnvironment() = default;
  // The variable's value, none when unset.
  virtual std::optional<QString> variable(const char* name) const = 0;
  // A synchronous directory test; false when it cannot be told.
  virtual bool isDirectory(const QString& path) const = 0;
};
// The machine's environment and file system.
const SyncFolderEnvironment& machineSyncFolderEnvironment();

// USERPROFILE, or "C:\Users\Default" when unset.
QString userProfile(const SyncFolderEnvironment& env);
// "<folder>\<name>".
QString joinPath(const QString& folder, const QString& name);
// The first existing of "<profile>\My Drive", "<profile>\Google Drive",
// "<profile>\GoogleDrive", "G:\My Drive", "H:\My Drive".
std::optional<QString> detectGoogleDriveFolder(const SyncFolderEnvironment& env);
// The first existing of OneDriveCommercial, OneDrive, OneDriveConsumer (each
// skipped when unset or empty) and "<profile>\OneDrive".
std::optional<QString> detectOneDriveFolder(const SyncFolderEnvironment& env);
// Google Drive and OneDrive detect their folder; other kinds none.
std::optional<QString> detectSyncFolder(BackupDestination kind, const SyncFolderEnvironment& env);

// The fixed texts of one destination row in the set editor.
struct DestinationRowTexts {
  QString label;        // the kind's label
  QString pathLabel;    // "Local folder path", ...
  QString hint;         // empty when none
  QString pickerTitle;  // the folder picker's title
  QString tip;          // empty when none (the network share's tip)
};
// The texts of the system: Windows folders and UNC shares on Windows; on
// other systems a folder in the user's home and a mounted share.
DestinationRowTexts destinationRowTexts(BackupDestination kind, HostSystem system = thisHostSystem());
// Google Drive and OneDrive rows carry a sync note.
bool hasSyncNote(BackupDestination kind);
// "Local sync folder detected. ..." while `pathField` holds text, else "No
// local <label> sync folder detected. ..." and what to do: install the
// official client on Windows; elsewhere, where Google and Microsoft offer
// none, choose the folder a sync tool keeps.
QString syncNote(BackupDestination kind, const QString& pathField, HostSystem system = thisHostSystem());
// The kinds whose settings only the command line enters (S3-compatible,
// Azure Blob): their path field is read-only here.
bool isCommandLineOnlyKind(BackupDestination kind);

bool holdsKind(const std::vector<DestinationConfig>& list, BackupDestination kind);

// Ticking (`wanted`) or unticking a kind, given the text of the kind's path
// field. Ticking a kind already held changes nothing; ticking another runs
// detection for Google Drive and OneDrive, puts a detected folder into an
// empty field, and appends the kind with the field's text, else the detected
// folder, else no path. Unticking removes every entry of the kind; an empty
// list becomes one cloud entry. The wizards pass an empty field.
struct DestinationToggle {
  std::vector<DestinationConfig> destinations;
  QString pathField;  // the field's text afterwards
};
DestinationToggle toggleDestination(const std::vector<DestinationConfig>& list, BackupDestination kind, bool wanted,
                                    const QString& pathField, const SyncFolderEnvironment& env);

// Each entry of `kind` replaced, at its place, by the kind with `text` as its
// path (none when empty) and without cloud settings.
std::vector<DestinationConfig> updateDestinationPath(const std::vector<DestinationConfig>& list,
                                                     BackupDestination kind, const QString& text);

// "(no destinations)" for an empty list; else the entries joined by "  +  ":
// "Corvane Cloud", "<label> — <path>", "<label> (root)".
QString destinationsSummaryLine(const std::vector<DestinationConfig>& list);

// Why a destination list cannot be saved with `includePaths`, or none. In
// order: the first entry refused by DestinationConfig::isValid ("Please
// specify a destination path for <label>" for a folder kind; for an
// S3-compatible or Azure entry "<label> needs settings this editor cannot
// enter; create the set with `corvane sets create file … --dest s3-compat` or
// `--dest azure-blob`"), an empty list ("Please choose at least one
// destination"), then a folder destination inside a folder to back up, or
// holding one ("<destination> is inside the folder to back up <source>",
// "<destination> holds the folder to back up <source>"): each run would
// store the earlier backups again.
std::optional<QString> destinationRefusal(const std::vector<DestinationConfig>& list,
                                          const std::vector<std::string>& includePaths);

// Whether `inner` is `outer` or lies below it: separators "\" and "/" alike,
// a trailing separator ignored; Windows paths (a drive letter or a "\\"
// share) compared without case, others with case.
bool pathWithin(const QString& inner, const QString& outer);

}  // namespace corvane::ui
