#pragma once
// Which installation of the agent this is, and who holds a lock, lease,
// claim or leftover: the one answer every part of the agent asks.
//
// The installation id is a random 32-hex-digit id created once, the first
// time it is asked for, in the machine folder ("installation-id", owner-only)
// and never replaced after that. Unlike the computer's name, the account's
// device id or the host name, it differs between two machines of one name,
// between a machine and a container that keeps its host name, and between
// two profiles of one machine (two machine folders).
//
// Whatever happens around the file, the id stays: the machine database
// keeps a copy (setInstallationIdCopy), which puts a missing or damaged
// file back; a file that is damaged or cannot be read while no copy is
// kept raises instead of making a new id (every set this machine made is
// known by it). The file also records a digest of the operating system's
// machine id (/etc/machine-id): a system that reports another one (a rescue
// system, a chroot or a container mounting the machine folder, a machine id
// made anew) is recorded in the file and said once per process, and keeps
// the id. A copy of the whole folder on a second machine (a clone with its
// disk) is therefore the same installation at first; where both store, a
// point this machine never recorded storing tells it so, and
// replaceInstallationIdIn() gives the copy an id of its own.
//
// A holder is (installation, boot, pid, process start). A holder of this
// installation is judged by this machine's processes: gone when it names
// another boot, or its pid is free or another process's now. (holderHolds
// judges one of another boot whose record was refreshed since this boot
// began by that time instead: a copy of this installation runs it.) A holder of
// another installation (another machine, another profile, another PID
// namespace) says nothing about this machine's processes: its readers judge
// it only by how recently it was refreshed. Records written before the
// installation was kept carry none; their readers keep their own older rule.
//
// Any thread. The id is read once per machine folder and kept; the first
// call for a folder costs one read (and, the very first time, one atomic
// write).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

// This installation's id (32 lowercase hex digits), created on first use in
// `paths::machineDataDir()`. Raises FileSystemError when the machine folder
// cannot hold it.
std::string installationId();
// The same for an explicit machine folder (tests, and tools that open
// another profile's folder).
std::string installationIdIn(const std::filesystem::path& machineFolder);
// The id when the machine folder holds a valid one already; nothing
// otherwise. Never creates it (for callers that must not write the machine
// folder, such as the names of temporary files).
std::optional<std::string> knownInstallationId();

// Where the machine database keeps a copy of a machine folder's id:
// answers the copy for `machineFolder` (nothing when it keeps none). Set
// once per process by the layer that owns the database; unset, a missing
// file makes a new id and a damaged one raises. Called with the folder's
// id lock held; it must not ask for the id itself.
using InstallationIdCopy = std::function<std::optional<std::string>(const std::filesystem::path& machineFolder)>;
void setInstallationIdCopy(InstallationIdCopy copy);

// Gives the machine folder a new id, replacing the one it holds: only for a
// copy of an installation (a cloned machine) that must become one of its
// own, at the user's word. Answers the new id; raises FileSystemError.
std::string replaceInstallationIdIn(const std::filesystem::path& machineFolder);

// Whether `id` is an installation id's text (32 lowercase hex digits).
bool isInstallationIdText(std::string_view id);

struct ProcessHolder {
  std::string installation;  // "" in records written before it was kept
  std::string boot;          // the holder's boot id; "" when not written
  std::int64_t pid = 0;
  std::uint64_t start = 0;  // processStartTime of the holder; 0 when not written

  // "pid <pid>" with the installation's first 8 digits when it is another's.
  std::string text() const;
};

// The calling process as a holder: installationId(), localBootId(), getpid()
// and the process's own start.
ProcessHolder thisProcessHolder();

enum class HolderVerdict {
  alive,    // this installation's, and its process runs (the one that started then)
  gone,     // this installation's, and it is provably not running
  foreign,  // another installation's (or unknown): judge it by its refresh time only
};

// The verdict on `holder`. A holder without an installation is `foreign`:
// callers that know an older rule for such records apply it instead.
HolderVerdict judgeHolder(const ProcessHolder& holder);

// {"installation", "boot", "pid", "start"}; absent fields read as empty/0.
void writeHolder(nlohmann::json& into, const ProcessHolder& holder);
ProcessHolder readHolder(const nlohmann::json& from);

// The one rule for a holder's record: a holder of this installation holds
// while its process runs (judgeHolder), or, when it names another boot
// and its record was refreshed since this boot began (a copy of this
// installation on another machine), by its refresh time; any other holder (another
// installation's, or one written before the installation was kept) holds
// while its record was refreshed less than `staleAfter` ago by the reader's
// clock, in either direction (a writer's clock ahead counts as much as one
// behind). `sinceRefresh` is nothing when the record keeps no time: such a
// holder holds.
bool holderHolds(const ProcessHolder& holder, std::optional<std::chrono::milliseconds> sinceRefresh,
                 std::chrono::milliseconds staleAfter);

// The compact text form of a holder, for records kept as text (the owner of
// a run lease or a schedule claim): "<start>.<boot>.<installation>", the
// boot id without its dashes. The pid is not in it: the records keep it
// where older versions read it.
std::string holderTag(const ProcessHolder& holder);
// The holder a text form names (pid 0); nothing when `text` is not one.
std::optional<ProcessHolder> parseHolderTag(std::string_view text);

// Names that must stay short and all digits (temporary files, staging
// folders) carry a holder's installation and boot as 18 digits: 9 of each,
// cut from a hash of the id. This process's digits use the machine
// folder's id, made there when the folder exists and holds none yet; while
// there is none they are random for the process, so no reader takes them
// for its own installation's.
std::string holderDigits();
// The verdict on a holder named by those digits, its pid and its start (0:
// not written): `foreign` when the installation digits are not this
// installation's, `gone` when the boot digits are another boot's.
HolderVerdict judgeHolderDigits(std::string_view digits, std::int64_t pid, std::uint64_t start);

}  // namespace corvane
