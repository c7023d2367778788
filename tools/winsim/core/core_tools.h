#pragma once
// The answers every stand-in program gives alike, read from host.json only:
//  - sc.exe query <service>; sc.exe query state= all type= service
//  - reg.exe query <key>
//  - where.exe <name> (current folder first, then host.json's "path", with
//    the "pathext" extensions)
//  - PowerShell: the administrator test (host.json "elevated") and the two
//    Get-Volume scripts (host.json "volumes").
//
// host.json members used:
//   "elevated": bool
//   "services": {"<name>": {"display_name": text, "state": "running"|"stopped"}}
//   "registry": {"HKLM\\...": {"<value name>": text}}   (keys case-insensitive)
//   "path": ["C:\\Windows\\System32", ...]   "pathext": ".COM;.EXE;.BAT;.CMD"
//   "volumes": [{"letter": "C", "label": text, "size": n, "free": n,
//                "file_system": "NTFS", "drive_type": "Fixed"}]

#include <optional>
#include <vector>

#include "core/multi_call.h"

namespace winsim {

std::optional<Reply> answerCoreTool(Call& call);
const std::vector<ScriptHandler>& coreScripts();

// The Windows path of a local path under the root's drives/ or unc/ folder
// ("<root>/drives/C/x" -> "C:\x"); nullopt elsewhere.
std::optional<std::string> windowsPathOf(const SimRoot& root, const fs::path& local);

}  // namespace winsim
