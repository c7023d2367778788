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
// folder holding the time it was written ({"time": epoch ms}; older marks
// are empty and their file's time counts), written before wbadmin starts
// (the volume held no tree then: a volume holding one is never chosen) and
// removed once the tree is moved in. A dead run's mark, of whichever set and
// kind, stands only for what that run made: the backup its wbadmin started
// (a version folder "Backup <date> <time>" named by a start from 2 minutes
// before to 30 minutes after the mark), or a tree holding no version and
// nothing changed later than that. Such a tree is removed with the mark, so
// a killed run never leaves a tree that stops every later run. A tree
// holding anything else (the administrator's own Windows Server Backup,
// written after the run died) keeps all but the dead run's own version
// folder and stays refused as an unmarked tree is; the mark goes. A tree no
// live or dead run marked is the user's, or another program's, and stays.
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

#include <filesystem>
#include <string>

namespace corvane {

class RunLogger;

// Marks `stagingFolder` as this process's. Raises FileSystemError when the
// marker cannot be written.
void markStagingWriter(const std::filesystem::path& stagingFolder);

// Marks the tree wbadmin is about to write at the root of `stagingFolder`'s
// volume as this run's; unmarkRootTree takes the mark away once it is moved
// in. Raises FileSystemError when the mark cannot be written.
void markRootTree(const std::filesystem::path& stagingFolder);
void unmarkRootTree(const std::filesystem::path& stagingFolder, RunLogger& log);

// Whose the tree at `volumeRoot`'s root is, by the marks above.
enum class RootTreeOwner { none, liveRun, deadRun };
RootTreeOwner rootTreeOwner(const std::filesystem::path& volumeRoot);

// Removes the root tree (and the mark) a dead run of any set left on the
// volume. Returns whether a tree was removed.
bool removeDeadRunRootTree(const std::filesystem::path& volumeRoot, const std::string& displayRoot, RunLogger& log);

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
// ("E:\") names the volume in log lines. Returns how many were removed.
int removeDeadRunStaging(const std::filesystem::path& volumeRoot, const std::string& displayRoot,
                         const std::string& kind, const std::string& setLeafPrefix, RunLogger& log);

}  // namespace corvane
