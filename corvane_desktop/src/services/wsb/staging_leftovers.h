#pragma once
// The staging folders of image and System State runs that died, found and
// removed by the next run of the same set, by the rule the store's
// temporaries follow (platform/temporary_owner.h): a folder is a dead run's
// when the run that made it ran on this machine and its process is gone.
//
// A run marks its staging folder "<volume>\Corvane\<kind>\<set>-<ms>" as its
// own with an empty file "writer.tmp-<owner tag>" inside it (beside the
// WindowsImageBackup tree, never in it), written right after the folder is
// made. A later run of the set looks in "<volume>\Corvane\<kind>" of each
// volume it may stage on and removes every "<set>-<digits>" folder whose
// marker names a process of this machine that is gone. Folders of live runs,
// of other machines (a volume moved between machines), of other sets and
// folders without a marker (the run died between making the folder and
// marking it, so nothing was staged there) are left alone.
//
// wbadmin writes its tree at the volume's root ("<volume>\WindowsImageBackup"),
// where it stays until the run moves it into its staging folder. A run marks
// that root tree as its own with a file "root-tree.wbadmin" in its staging
// folder, written before wbadmin starts (the volume held no tree then: a
// volume holding one is never chosen) and removed once the tree is moved in.
// The mark records what proves the tree the run's, as it becomes known: the
// wbadmin the run started, as a holder (installation, boot, pid and process
// start: {"wbadmin": {...}}), and the version that wbadmin announced
// ({"version": "MM/DD/YYYY-HH:MM"}). wbadmin writes its standard output into
// "wbadmin.out" in the staging folder, so a version it announces after the
// run died is found there. A time is no proof: a version folder named near
// the mark may be the administrator's own backup, written after the run died.
//
// A dead run's mark, of whichever set and kind, stands for the backup its
// record proves and nothing more. While the wbadmin it started still runs,
// the tree and the mark stay (that wbadmin is still writing). Once it is
// gone, the one version folder of the announced version is the run's: the
// tree goes whole when it holds no other version, else that folder alone
// goes and the tree stays. A tree the record does not prove (the run died
// before wbadmin started or announced its backup; a mark of an older
// version) stays whole. The mark goes; a tree left at the root is then
// refused as an unmarked tree is: it is the user's, or another program's.
// The dead run's staging folder, which holds the mark and wbadmin's output,
// stays as long as that wbadmin runs.
//
// A System State restore rebuilds its tree in its staging folder (marked as
// the backups' are) and moves it to the system drive's root for wbadmin.
// Before the move it writes "root-tree.restore" ({"device", "inode",
// "time"}: the tree's identity, which the rename keeps); a failed restore
// takes the tree back, keeps its folder for diagnosis and marks it
// "ended.restore". The next restore removes the folders of restores that
// ended or died (every set's: the System State is the machine's), and the
// root tree only when it is the very folder such a restore moved there.
//
// The "Corvane" and "<kind>" folders are only entered when they are real
// folders (not links) owned by this user or the administrator, as the
// private staging folder requires; links inside a removed folder are removed,
// never followed.
//
// Blocking; best effort: every failure is logged and skipped. Cost: one
// listing of the kind folder and of each of the set's folders in it.

#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane {

class RunLogger;

// Marks `stagingFolder` as this process's. Raises FileSystemError when the
// marker cannot be written.
void markStagingWriter(const std::filesystem::path& stagingFolder);

// Marks the tree wbadmin is about to write at the root of `stagingFolder`'s
// volume as this run's; unmarkRootTree takes the mark away once it is moved
// in. recordRootTreeWriter adds the wbadmin process started (by its pid, on
// this machine) and recordRootTreeVersion the version it announced. Raise
// FileSystemError when the mark cannot be written.
void markRootTree(const std::filesystem::path& stagingFolder);
void recordRootTreeWriter(const std::filesystem::path& stagingFolder, std::int64_t wbadminPid);
void recordRootTreeVersion(const std::filesystem::path& stagingFolder, const std::string& versionId);
void unmarkRootTree(const std::filesystem::path& stagingFolder, RunLogger& log);
// The file wbadmin's standard output goes to, in the run's staging folder.
std::filesystem::path wbadminOutputFile(const std::filesystem::path& stagingFolder);

// Whose the tree at `volumeRoot`'s root is, by the marks above: a live
// run's, one a dead run's wbadmin is still writing, or a dead run's.
enum class RootTreeOwner { none, liveRun, deadRunsWbadmin, deadRun };
RootTreeOwner rootTreeOwner(const std::filesystem::path& volumeRoot);

// Removes the root tree a dead run of any set left on the volume where its
// mark proves it (see above), and the marks of dead runs whose wbadmin is
// gone.
struct DeadRunTree {
  bool removed = false;       // a dead run's tree was removed whole
  bool keptUnproven = false;  // a dead run marked the volume, but the tree there is not proven its own
};
DeadRunTree removeDeadRunRootTree(const std::filesystem::path& volumeRoot, const std::string& displayRoot,
                                  RunLogger& log);

// A System State restore's marks: the tree it is about to move to the
// root (`tree`, still in the staging folder), the move undone, and the
// restore ended with its folder kept. Raise FileSystemError when a mark
// cannot be written (unmark only logs).
void markRestoreTreeMove(const std::filesystem::path& stagingFolder, const std::filesystem::path& tree);
void unmarkRestoreTreeMove(const std::filesystem::path& stagingFolder, RunLogger& log);
void markRestoreEnded(const std::filesystem::path& stagingFolder);

// Removes the folders "<anything>-<digits>" below `volumeRoot`/Corvane/`kind`
// of restores that ended or whose writer is gone, each with the root tree it
// moved there when that tree is still the one it marked. Returns how many
// folders were removed.
int removeRestoreLeftovers(const std::filesystem::path& volumeRoot, const std::string& displayRoot,
                           const std::string& kind, RunLogger& log);

// Removes the dead runs' staging folders of the set whose folders are named
// "<setLeafPrefix><digits>" below `volumeRoot`/Corvane/`kind`. `displayRoot`
// ("E:\") names the volume in log lines. A folder still holding its
// root-tree mark stays: removeDeadRunRootTree, called first, removes the
// mark once it has judged the tree. Returns how many were removed.
int removeDeadRunStaging(const std::filesystem::path& volumeRoot, const std::string& displayRoot,
                         const std::string& kind, const std::string& setLeafPrefix, RunLogger& log);

}  // namespace corvane
