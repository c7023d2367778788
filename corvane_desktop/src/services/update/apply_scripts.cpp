/*
 * Turns a PowerShell template into a finished script file. The filler copies plain text through,
 * swaps tokens for quoted values or the bare process id, and throws before returning anything if a
 * value is lacking. The writer then stores the result in one atomic replacement.
 */
#include "services/update/apply_scripts.h"

#include "common/errors.h"
#include "platform/atomic_file.h"
#include "winhost/ps_quote.h"

namespace corvane {

std::string applyScriptFileName(ApplyScriptKind kind) {
  switch (kind) {
    case ApplyScriptKind::zip:
      return "apply-update.ps1";
    case ApplyScriptKind::msix:
      return "apply-msix-update.ps1";
    case ApplyScriptKind::exe:
      return "apply-exe-update.ps1";
  }
  // Reached only by a value outside the enumerators; the name is then empty.
  return {};
}

std::string fillTemplate(std::string_view tmpl, const std::map<std::string, std::string>& values, std::int64_t pid) {
  static constexpr std::string_view mark = "ZZ_";
  std::string out;
  out.reserve(tmpl.size() + 1024);
  std::size_t at = 0;
  while (at < tmpl.size()) {
    const std::size_t start = tmpl.find(mark, at);
    if (start == std::string_view::npos) break;
    // A token is ZZ_ NAME _ZZ with NAME of capital letters only.
    std::size_t end = start + mark.size();
    while (end < tmpl.size() && tmpl[end] >= 'A' && tmpl[end] <= 'Z') ++end;
    // At least one letter is required. In "ZZ_LOG_ZZ" the scan stops at index 6, the name is
    // "LOG", and reading resumes at 9.
    const bool token = end > start + mark.size() && tmpl.substr(end, mark.size()) == "_ZZ";
    if (!token) {
      // Only the mark is passed over, so a token starting right behind it is still found:
      // "ZZ_ZZ_LOG_ZZ" emits "ZZ_" and then fills LOG.
      out.append(tmpl.substr(at, start + mark.size() - at));
      at = start + mark.size();
      continue;
    }
    out.append(tmpl.substr(at, start - at));
    const std::string name(tmpl.substr(start + mark.size(), end - start - mark.size()));
    if (name == "PID") {
      out += std::to_string(pid);
    } else {
      const auto found = values.find(name);
      if (found == values.end()) throw StateError("UpdaterService: no value for the script token " + name);
      out += psQuote(found->second);
    }
    at = end + mark.size();
  }
  if (at < tmpl.size()) out.append(tmpl.substr(at));
  return out;
}

void writeApplyScript(const std::filesystem::path& path, const std::string& script) {
  std::string bytes = "\xEF\xBB\xBF";
  bytes += script;
  writeFileAtomic(path, toBytes(bytes));
}

}  // namespace corvane
