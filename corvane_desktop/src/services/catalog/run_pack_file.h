// Where a backup run builds the files it stores whole (its pack, the file
// runner's manifest): where the destination can take them without a copy,
// else a spool file of the run in the spool folder. The spools of runs that
// died are removed before a new one is named, so they never pile up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "services/catalog/pack_writer_isolate.h"

namespace corvane {

class BackupBackend;

// A new spool file "<prefix><runStartMs>-<pid>@<process start>.<holder
// digits>-<tag>.spool" in `folder` (the system's temporary folder when empty;
// "@<process start>.<digits>" left out when the start cannot be read; the
// digits name the installation and boot, installation_id.h); `tag` defaults
// to a serial number unique in this process. First removes the spools of
// this prefix there that runs which died left: at once when they were of
// this installation and their process is gone (or of another boot, or their
// pid is a process's of another start now), else once untouched for a day.
// Creates nothing; blocking (one listing of the folder).
std::filesystem::path runSpoolFile(const std::filesystem::path& folder, std::string_view prefix,
                                   std::int64_t runStartMs, std::optional<std::string> tag = std::nullopt);

// `options` with the pack built as one file under `packKey`: kept as they
// are when they name a file; else the destination's staging path for the
// key; else runSpoolFile() in the writer's spool folder. The writer removes
// the file unless it was stored.
PackWriterIsolateOptions withRunPackFile(PackWriterIsolateOptions options, BackupBackend& backend,
                                         const std::string& packKey, std::int64_t runStartMs,
                                         std::string_view prefix = "corvane-pack-",
                                         std::optional<std::string> tag = std::nullopt);

}  // namespace corvane
