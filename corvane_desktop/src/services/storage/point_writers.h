#pragma once
// Who stored each restore point of a set, and which points of a set this
// machine runs were stored by another writer.
//
// Two copies of one installation (a machine cloned with its disk, a machine
// folder copied onto a second machine that still runs) share its id, and
// with it every lock, claim and owner record; two machines of one account
// whose sets share an id (ids the clock gave in the same millisecond, by
// builds whose ids did not carry their installation) share a store folder.
// Either way two writers store into one set, each taking the other's points
// for its own (retention prunes them, the newest restores the other's
// files). What tells them apart is where they store:
//  - every run puts an empty object that names its installation beside the
//    set's manifests, "users/<userId>/sets/<setId>/writers/<n>.<id>" for
//    point "manifests/<n>.json" (only its name is read, from a listing of
//    the folder; the manifests folder keeps nothing but manifests);
//  - this machine records, before each manifest is created, the point's
//    name in its journal of the set ("set_points_written:<set id>" =
//    {"since": <epoch ms when the journal began>, "names": [...]}).
// A point of a set this machine runs, named since the journal began and
// since this installation's take-over of the set (its owner record), is
// another writer's when its marker names this installation (or an earlier
// id of it) but the journal lacks it (another copy of this installation),
// or when its markers name only other installations. Points without a
// marker (older builds) and points older than the journal are never judged.
// The journal is dropped when the set stops being this machine's, so a set
// taken back starts a new one.
//
// Blocking (database reads and writes); any thread. The journal grows with
// the points kept.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane {

class LocalDb;

// The writer marker of the manifest at `manifestKey`; empty when the key is
// no restore point's manifest in a set's manifests folder.
std::string pointWriterMarkerKey(const std::string& manifestKey, const std::string& installation);
// The writers folder of a set, given its manifests folder ("<...>/manifests/").
std::string pointWritersPrefix(const std::string& manifestsPrefix);
// For every restore point a listing of a set's writers folder names, the
// installations its markers name, by the point's file name ("<n>.json").
std::map<std::string, std::set<std::string>> pointWritersIn(const std::vector<std::string>& writerKeys);

struct PointsWritten {
  std::int64_t sinceMs = 0;       // when this machine began keeping the journal of the set
  std::set<std::string> names;    // the points ("<n>.json") it wrote since
};

class PointJournal {
 public:
  explicit PointJournal(LocalDb& db) : db_(db) {}
  // Before a run creates the manifest `manifestKey` of `setId`: its name
  // joins the journal, which begins now when the set has none. Raises what
  // the database raises (the manifest must not be written then).
  void noteWriting(const std::string& setId, const std::string& manifestKey);
  // Before this machine deletes these points on purpose.
  void forget(const std::string& setId, const std::vector<std::string>& manifestKeys);
  // The journal of the set; nothing when it keeps none (or it cannot be read).
  std::optional<PointsWritten> read(const std::string& setId);

 private:
  LocalDb& db_;
};

// A restore point of a set this machine runs that another writer stored.
struct ForeignPoint {
  std::string name;          // "<n>.json"
  std::string installation;  // the writer its marker names
  bool sameInstallation = false;  // another copy of this installation
};

// The one rule (above): the points of `manifestKeys` (a listing of one
// destination's manifests folder of the set) that another writer stored by
// `writerKeys` (a listing of its writers folder), oldest first, given this
// machine's journal of the set, this installation's ids (with its earlier
// ones) and the time this installation took the set over (0 when its owner
// record names none).
std::vector<ForeignPoint> foreignPoints(const std::vector<std::string>& manifestKeys,
                                        const std::vector<std::string>& writerKeys,
                                        const std::optional<PointsWritten>& journal,
                                        const std::set<std::string>& ours, std::int64_t claimedSinceMs);

// What a run refused for `point` on `destination` says, with the way out.
std::string foreignPointRefusal(const std::string& setName, const std::string& destination,
                                const ForeignPoint& point, std::size_t count);
// The mark a listing gives such a point: "stored by another copy of this
// installation" or "stored by another installation".
std::string foreignPointMark(const ForeignPoint& point);

}  // namespace corvane
