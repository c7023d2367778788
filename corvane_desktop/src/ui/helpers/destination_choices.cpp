/*
 * Applies the rules for choosing where a backup set goes: it finds sync folders, words the row of
 * each kind, changes the list as kinds are ticked and paths typed, and gives the first reason to
 * refuse a choice. The edits take a list and return a new one, so the caller has to store the
 * result. Detection reaches the machine through SyncFolderEnvironment and can therefore run on
 * invented variables and folders. The overlap check compares paths as text and does not look at
 * the disk.
 */
#include "ui/helpers/destination_choices.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QtGlobal>

namespace corvane::ui {

namespace {

// Answers from the process's real environment variables and the real disk.
class MachineEnvironment final : public SyncFolderEnvironment {
 public:
  // Keeps an unset variable (no value) apart from one set to an empty text, because the fallback
  // in userProfile() applies only to the first.
  std::optional<QString> variable(const char* name) const override {
    if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
    return qEnvironmentVariable(name);
  }
  bool isDirectory(const QString& path) const override { return QFileInfo(path).isDir(); }
};

// The order of the candidates is their priority. Empty ones are skipped, so callers may pass an
// unset variable as an empty text.
std::optional<QString> firstExisting(const QStringList& candidates, const SyncFolderEnvironment& env) {
  for (const QString& c : candidates)
    if (!c.isEmpty() && env.isDirectory(c)) return c;
  return std::nullopt;
}

QString label(BackupDestination kind) { return QString::fromStdString(destinationLabel(kind)); }

// The kinds whose path is a folder on this machine or a mounted one; only these can overlap with
// the folders to back up.
bool isFolderKind(BackupDestination kind) {
  return kind == BackupDestination::localPc || kind == BackupDestination::networkPc ||
         kind == BackupDestination::googleDrive || kind == BackupDestination::oneDrive;
}

// True for a letter followed by a colon, as in C:, or for two leading backslashes; pathWithin()
// then ignores case.
bool looksWindows(const QString& p) {
  return (p.size() >= 2 && p[1] == QLatin1Char(':') && p[0].isLetter()) || p.startsWith(QLatin1String("\\\\"));
}

// Separators unified to "/", repeated ones and a trailing one dropped.
QString normalised(QString p) {
  p.replace(QLatin1Char('\\'), QLatin1Char('/'));
  const bool unc = p.startsWith(QLatin1String("//"));
  while (p.contains(QLatin1String("//"))) p.replace(QLatin1String("//"), QLatin1String("/"));
  if (unc) p.prepend(QLatin1Char('/'));
  while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) p.chop(1);
  return p;
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference may be stored.
const SyncFolderEnvironment& machineSyncFolderEnvironment() {
  static const MachineEnvironment env;
  return env;
}

QString userProfile(const SyncFolderEnvironment& env) {
  return env.variable("USERPROFILE").value_or(QStringLiteral("C:\\Users\\Default"));
}

// Joins with a backslash on every system; the detection below looks for Windows folders.
QString joinPath(const QString& folder, const QString& name) { return folder + QLatin1Char('\\') + name; }

// Folders in the user's profile win over the drive letters, and G: wins over H:.
std::optional<QString> detectGoogleDriveFolder(const SyncFolderEnvironment& env) {
  const QString profile = userProfile(env);
  return firstExisting({joinPath(profile, QStringLiteral("My Drive")), joinPath(profile, QStringLiteral("Google Drive")),
                        joinPath(profile, QStringLiteral("GoogleDrive")), QStringLiteral("G:\\My Drive"),
                        QStringLiteral("H:\\My Drive")},
                       env);
}

std::optional<QString> detectOneDriveFolder(const SyncFolderEnvironment& env) {
  QStringList candidates;
  // The first variable that names an existing folder wins, so OneDriveCommercial goes before the
  // other two; the profile's own folder is the last resort.
  for (const char* name : {"OneDriveCommercial", "OneDrive", "OneDriveConsumer"})
    candidates << env.variable(name).value_or(QString());
  candidates << joinPath(userProfile(env), QStringLiteral("OneDrive"));
  return firstExisting(candidates, env);
}

// Kinds without a sync folder give no value, so callers need not test the kind first.
std::optional<QString> detectSyncFolder(BackupDestination kind, const SyncFolderEnvironment& env) {
  if (kind == BackupDestination::googleDrive) return detectGoogleDriveFolder(env);
  if (kind == BackupDestination::oneDrive) return detectOneDriveFolder(env);
  return std::nullopt;
}

// Texts not set for a kind stay empty, such as the tip for a local folder. The switch has no
// default, so a compiler can warn about a new kind; until it gets a case, its row has only a
// label.
DestinationRowTexts destinationRowTexts(BackupDestination kind, HostSystem system) {
  DestinationRowTexts t;
  t.label = label(kind);
  const bool windows = system == HostSystem::windows;
  switch (kind) {
    case BackupDestination::localPc:
      t.pathLabel = QStringLiteral("Local folder path");
      // Elsewhere a folder of that system's own form, in the user's home.
      t.hint = windows ? QStringLiteral("C:\\Backups") : QDir::homePath() + QStringLiteral("/Backups");
      t.pickerTitle = QStringLiteral("Choose backup destination folder");
      break;
    case BackupDestination::networkPc:
      if (windows) {
        t.pathLabel = QStringLiteral("Network share (e.g., \\\\server\\share)");
        t.hint = QStringLiteral("\\\\server\\backup");
        t.pickerTitle = QStringLiteral("Choose network share or mapped drive folder");
        t.tip = QStringLiteral(
            "Tip: use a UNC path (\\\\server\\share\\folder) so the backup runs even when no drive letter is "
            "mapped.");
        break;
      }
      // Elsewhere a share is a folder where the system mounted it: no UNC
      // paths, no drive letters.
      t.pathLabel = QStringLiteral("Network share (its mounted folder, e.g., /mnt/backup)");
      t.hint = QStringLiteral("/mnt/backup");
      t.pickerTitle = QStringLiteral("Choose the folder where the network share is mounted");
      t.tip = QStringLiteral(
          "Tip: choose a share the system mounts at start-up (an /etc/fstab entry), so it is there whenever a backup "
          "runs.");
      break;
    case BackupDestination::googleDrive:
      t.pathLabel = QStringLiteral("Folder inside Google Drive");
      t.pickerTitle = QStringLiteral("Choose folder inside Google Drive");
      break;
    case BackupDestination::oneDrive:
      t.pathLabel = QStringLiteral("Folder inside OneDrive");
      t.pickerTitle = QStringLiteral("Choose folder inside OneDrive");
      break;
    case BackupDestination::cloud:
    case BackupDestination::s3Compatible:
    case BackupDestination::azureBlob:
      t.pathLabel = QStringLiteral("Path");
      t.pickerTitle = QStringLiteral("Choose folder");
      break;
  }
  return t;
}

bool hasSyncNote(BackupDestination kind) {
  return kind == BackupDestination::googleDrive || kind == BackupDestination::oneDrive;
}

// Goes by the path field alone: any text in it, typed or detected, brings the first note, without
// a look at the disk.
QString syncNote(BackupDestination kind, const QString& pathField, HostSystem system) {
  if (!pathField.isEmpty())
    return QStringLiteral("Local sync folder detected. Backups land here and are uploaded to %1 in the background.")
        .arg(label(kind));
  if (system != HostSystem::windows) {
    // Neither Google nor Microsoft offers a sync client for Linux.
    return QStringLiteral(
               "No local %1 sync folder detected. %1 has no official client for Linux: click Browse and choose the "
               "folder a sync tool (such as rclone) keeps in step with it.")
        .arg(label(kind));
  }
  return QStringLiteral(
             "No local %1 sync folder detected. Install the official client and sign in, then click Browse.")
      .arg(label(kind));
}

bool isCommandLineOnlyKind(BackupDestination kind) {
  return kind == BackupDestination::s3Compatible || kind == BackupDestination::azureBlob;
}

bool holdsKind(const std::vector<DestinationConfig>& list, BackupDestination kind) {
  for (const auto& d : list)
    if (d.destination() == kind) return true;
  return false;
}

// Ticking adds the kind and may fill the path field; unticking leaves the field as it is, so
// ticking again brings the same path back.
DestinationToggle toggleDestination(const std::vector<DestinationConfig>& list, BackupDestination kind, bool wanted,
                                    const QString& pathField, const SyncFolderEnvironment& env) {
  DestinationToggle out{list, pathField};
  if (wanted) {
    // Ticking a kind already in the list changes nothing, so no kind is added twice.
    if (holdsKind(list, kind)) return out;
    const std::optional<QString> detected = detectSyncFolder(kind, env);
    // A path already in the field wins over the detected one.
    if (detected && out.pathField.isEmpty()) out.pathField = *detected;
    // An empty field is stored as no path, not as an empty text; the summary line shows such an
    // entry as "(root)".
    std::optional<std::string> path;
    if (!out.pathField.isEmpty()) path = out.pathField.toStdString();
    out.destinations.emplace_back(kind, path);
    return out;
  }
  std::erase_if(out.destinations, [kind](const DestinationConfig& d) { return d.destination() == kind; });
  // The list is never left empty: unticking the last kind brings the cloud in, and unticking the
  // cloud when it stands alone puts it straight back.
  if (out.destinations.empty()) out.destinations.emplace_back(BackupDestination::cloud);
  return out;
}

// Keeps the order and copies the other kinds as they are. Each entry of `kind` is built anew from
// the kind and the text; if the list has none, it comes back unchanged.
std::vector<DestinationConfig> updateDestinationPath(const std::vector<DestinationConfig>& list,
                                                     BackupDestination kind, const QString& text) {
  std::vector<DestinationConfig> out;
  out.reserve(list.size());
  for (const auto& d : list) {
    if (d.destination() != kind) {
      out.push_back(d);
      continue;
    }
    std::optional<std::string> path;
    if (!text.isEmpty()) path = text.toStdString();
    out.emplace_back(kind, path);
  }
  return out;
}

// A path follows the label after a dash, and a missing one reads "(root)"; the cloud shows its
// label alone.
QString destinationsSummaryLine(const std::vector<DestinationConfig>& list) {
  if (list.empty()) return QStringLiteral("(no destinations)");
  QStringList parts;
  for (const auto& d : list) {
    if (d.destination() == BackupDestination::cloud) {
      parts << label(d.destination());
    } else if (d.localPath()) {
      parts << label(d.destination()) + QStringLiteral(" — ") + QString::fromStdString(*d.localPath());
    } else {
      parts << label(d.destination()) + QStringLiteral(" (root)");
    }
  }
  return parts.join(QStringLiteral("  +  "));
}

// Equal paths count as within, and an empty path is within nothing. For example c:/data/Photos is
// within C:\Data, since separators and case are evened out.
bool pathWithin(const QString& inner, const QString& outer) {
  if (inner.isEmpty() || outer.isEmpty()) return false;
  // One path in Windows form is enough to ignore case for both.
  const Qt::CaseSensitivity cs =
      looksWindows(inner) || looksWindows(outer) ? Qt::CaseInsensitive : Qt::CaseSensitive;
  const QString a = normalised(inner);
  const QString b = normalised(outer);
  if (a.compare(b, cs) == 0) return true;
  // The closing slash keeps /data2 from counting as inside /data. The root "/" already ends in
  // one, and a second would match nothing.
  const QString prefix = b.endsWith(QLatin1Char('/')) ? b : b + QLatin1Char('/');
  return a.startsWith(prefix, cs);
}

// Returns the first reason found, or no value when the choice can be kept. Incomplete entries come
// first, then an empty list, then overlaps with the folders to back up.
std::optional<QString> destinationRefusal(const std::vector<DestinationConfig>& list,
                                          const std::vector<std::string>& includePaths) {
  for (const auto& d : list) {
    if (d.isValid()) continue;
    // Asking for a path would not help with these kinds, so the text points to the command line.
    if (isCommandLineOnlyKind(d.destination()))
      return QStringLiteral(
                 "%1 needs settings this editor cannot enter; create the set with `corvane sets create file … "
                 "--dest s3-compat` or `--dest azure-blob`")
          .arg(label(d.destination()));
    return QStringLiteral("Please specify a destination path for ") + label(d.destination());
  }
  if (list.empty()) return QStringLiteral("Please choose at least one destination");
  for (const auto& d : list) {
    // An entry without a path has nothing to compare, and the kinds that are not folders cannot
    // overlap with a source.
    if (!isFolderKind(d.destination()) || !d.localPath()) continue;
    const QString dest = QString::fromStdString(*d.localPath());
    for (const auto& include : includePaths) {
      const QString source = QString::fromStdString(include);
      // Both directions are refused: the destination in the source, and the source in the
      // destination. Equal paths satisfy this first test and are reported as "inside".
      if (pathWithin(dest, source))
        return QStringLiteral("%1 is inside the folder to back up %2").arg(dest, source);
      if (pathWithin(source, dest)) return QStringLiteral("%1 holds the folder to back up %2").arg(dest, source);
    }
  }
  return std::nullopt;
}

}  // namespace corvane::ui
