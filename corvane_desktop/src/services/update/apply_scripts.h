#pragma once
// The apply scripts: three PowerShell templates (zip archive, MSIX package,
// installer) held as resources, and the one way they are filled.
//
// A template holds tokens "ZZ_<NAME>_ZZ" where a value goes. fillTemplate
// makes one pass over the template: each token is replaced by its value as a
// PowerShell single-quoted literal (psQuote, which doubles every single-quote
// character PowerShell knows), the process id by the bare decimal number;
// inserted text is never scanned again, so a path holding a token's name
// stays as it is. A token the template holds but the values lack raises
// StateError, so no script is ever written with a token left in it.
// Pure; any thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace corvane {

enum class ApplyScriptKind { zip, msix, exe };

std::string_view applyScriptTemplate(ApplyScriptKind kind);
// "apply-update.ps1", "apply-msix-update.ps1", "apply-exe-update.ps1".
std::string applyScriptFileName(ApplyScriptKind kind);

// `values`: token name ("LOG", "EXE", ...) to its text; `pid` fills "PID".
std::string fillTemplate(std::string_view tmpl, const std::map<std::string, std::string>& values, std::int64_t pid);

// Writes `script` as UTF-8 with a byte-order mark (which Windows PowerShell
// needs to read characters outside ASCII as written), replacing an older file
// atomically.
void writeApplyScript(const std::filesystem::path& path, const std::string& script);

}  // namespace corvane
