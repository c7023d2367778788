/*
 * Plays the Windows tools sc, reg and where, and a few fixed PowerShell scripts, from the
 * description of a simulated host. answerCoreTool() chooses by tool name, while coreScripts()
 * pairs script texts with their handlers. A Reply holds exit code, standard output and standard
 * error, and a failure the real tool would report is a Reply too. nullopt instead means that the
 * arguments have a form not handled here. Tool handlers note the template name and literals on the
 * call once they accept its form.
 */
#include "core/core_tools.h"

#include <algorithm>
#include <unistd.h>

#include "core/knobs.h"
#include "core/ps_output.h"
#include "core/ps_wildcard.h"

namespace winsim {

namespace {

std::string upper(std::string s) {
  // The lambda takes unsigned char because toupper() is undefined for negative values, which a
  // plain char above 127 may be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string serviceBlock(const std::string& name, const Json& svc, bool withDisplayName) {
  // A service without a state counts as running; any word other than "running" is shown as
  // STOPPED.
  bool running = svc.value("state", "running") == "running";
  std::string out = "\r\nSERVICE_NAME: " + name + "\r\n";
  if (withDisplayName) out += "DISPLAY_NAME: " + svc.value("display_name", name) + "\r\n";
  out += "        TYPE               : 10  WIN32_OWN_PROCESS  \r\n";
  // With no_state_line set, both the STATE line and the line of flags that belongs to it are left
  // out, giving callers a block whose state cannot be read.
  if (!svc.value("no_state_line", false)) {
    out += running ? "        STATE              : 4  RUNNING \r\n" : "        STATE              : 1  STOPPED \r\n";
    out += running ? "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\r\n"
                   : "                                (NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)\r\n";
  }
  out += "        WIN32_EXIT_CODE    : 0  (0x0)\r\n";
  out += "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n";
  out += "        CHECKPOINT         : 0x0\r\n";
  out += "        WAIT_HINT          : 0x0\r\n";
  return out;
}

std::optional<Reply> answerSc(Call& call) {
  auto args = call.args();
  Json host = call.root.host();
  // A missing or malformed services entry becomes an empty object, so a query for one service ends
  // in error 1060 and the full listing is empty.
  Json services = host.contains("services") && host["services"].is_object() ? host["services"] : Json::object();
  if (args.size() == 2 && psEquals(args[0], "query")) {
    call.templateName = "sc query";
    call.literals = Json::array({args[1]});
    for (auto it = services.begin(); it != services.end(); ++it) {
      // The reply carries the name as the host description spells it, not as the caller typed it.
      if (psEquals(it.key(), args[1])) return Reply{0, serviceBlock(it.key(), it.value(), false), ""};
    }
    // 1060 is the Windows error for a service that does not exist. It is both the exit code and
    // part of the text, which goes to standard output, not standard error.
    return Reply{1060,
                 "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as "
                 "an installed service.\r\n\r\n",
                 ""};
  }
  // sc expects the value after "state=" as a separate argument, hence five arguments for this one
  // query.
  if (args.size() == 5 && psEquals(args[0], "query") && args[1] == "state=" && psEquals(args[2], "all") &&
      args[3] == "type=" && psEquals(args[4], "service")) {
    call.templateName = "sc query all";
    // This knob makes the listing fail with no output, using the knob's own exit code or 1 if it
    // names none.
    if (auto k = takeKnob(call.root, "sc_query_all_exit")) return Reply{k->value("exit", 1), "", ""};
    std::string out;
    for (auto it = services.begin(); it != services.end(); ++it) out += serviceBlock(it.key(), it.value(), true);
    return Reply{0, out, ""};
  }
  return std::nullopt;
}

// Writes the hive in its long form so that keys can be compared: "hklm\Software\X" becomes
// "HKEY_LOCAL_MACHINE\Software\X". The rest keeps its backslash and its case. A key with no
// backslash is all hive, and an unknown hive is only put in upper case.
std::string expandHive(const std::string& key) {
  auto slash = key.find('\\');
  std::string hive = upper(key.substr(0, slash));
  std::string rest = slash == std::string::npos ? "" : key.substr(slash);
  if (hive == "HKLM") hive = "HKEY_LOCAL_MACHINE";
  if (hive == "HKCU") hive = "HKEY_CURRENT_USER";
  if (hive == "HKCR") hive = "HKEY_CLASSES_ROOT";
  if (hive == "HKU") hive = "HKEY_USERS";
  return hive + rest;
}

std::optional<Reply> answerReg(Call& call) {
  auto args = call.args();
  // Only a plain query of one key is handled; added switches such as /v give nullopt.
  if (args.size() != 2 || !psEquals(args[0], "query")) return std::nullopt;
  call.templateName = "reg query";
  call.literals = Json::array({args[1]});
  Json host = call.root.host();
  std::string wanted = expandHive(args[1]);
  if (host.contains("registry") && host["registry"].is_object()) {
    for (auto it = host["registry"].begin(); it != host["registry"].end(); ++it) {
      // The stored key is expanded as well, so the host description may use either the short or
      // the long hive name.
      std::string have = expandHive(it.key());
      if (!psEquals(have, wanted)) continue;
      std::string out = "\r\n" + have + "\r\n";
      if (it.value().is_object()) {
        for (auto v = it.value().begin(); v != it.value().end(); ++v) {
          // Values are all labelled REG_SZ whatever their JSON type; one that is not a string
          // appears as its JSON text, so 5 prints as 5.
          out += "    " + v.key() + "    REG_SZ    " + (v.value().is_string() ? v.value().get<std::string>() : v.value().dump()) + "\r\n";
        }
      }
      out += "\r\n";
      return Reply{0, out, ""};
    }
  }
  return Reply{1, "", "ERROR: The system was unable to find the specified registry key or value.\r\n"};
}

std::vector<std::string> splitOn(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    // Empty pieces are dropped, so ".COM;;.EXE" gives two entries. After the last piece start
    // becomes size + 1, which ends the loop.
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<Reply> answerWhere(Call& call) {
  auto args = call.args();
  if (args.size() != 1 || args[0].empty() || args[0][0] == '/') return std::nullopt;
  call.templateName = "where";
  call.literals = Json::array({args[0]});
  Json host = call.root.host();
  corvane::HostFs hostFs = call.root.hostFs();
  std::vector<std::string> exts = splitOn(host.value("pathext", std::string(".COM;.EXE;.BAT;.CMD")), ';');
  std::vector<std::string> names;
  std::string name = args[0];
  // Any dot counts as an extension. "foo.exe" is tried as it stands and then as "foo.exe.COM" and
  // so on, while a bare "foo" is tried only with extensions added.
  bool hasExt = name.find('.') != std::string::npos;
  if (hasExt) names.push_back(name);
  for (const auto& e : exts) names.push_back(name + e);
  // The current folder first, as Windows does; then the simulated PATH.
  std::vector<std::string> dirs;
  std::error_code ec;
  // This is the process's real folder translated to its simulated path. If it lies outside the
  // simulated drives and shares there is no such path, and the search starts with PATH.
  if (auto cwd = windowsPathOf(call.root, fs::current_path(ec))) dirs.push_back(*cwd);
  if (host.contains("path") && host["path"].is_array()) {
    for (const auto& p : host["path"]) {
      if (p.is_string()) dirs.push_back(p.get<std::string>());
    }
  }
  std::string out;
  for (const auto& d : dirs) {
    for (const auto& n : names) {
      std::string win = d + (d.empty() || d.back() == '\\' ? "" : "\\") + n;
      fs::path local = hostFs.map(win);
      if (fs::is_regular_file(local, ec)) {
        std::string shown = d + (d.back() == '\\' ? "" : "\\") + local.filename().string();
        // A folder can come up twice, for instance as the current folder and again on PATH; its
        // file is still listed once.
        if (out.find(shown + "\r\n") == std::string::npos) out += shown + "\r\n";
      }
    }
  }
  if (out.empty()) return Reply{1, "", "INFO: Could not find files for the given pattern(s).\r\n"};
  return Reply{0, out, ""};
}

// Gives the number that stands for a file system name in the typed volume listing, or 0 for a name
// not in the table, such as exFAT.
int fileSystemNumber(const std::string& fsName) {
  static const std::pair<const char*, int> table[] = {{"FAT", 4}, {"FAT16", 5}, {"FAT32", 6}, {"NTFS", 14}, {"ReFS", 15}};
  for (auto [n, v] : table) {
    if (psEquals(n, fsName)) return v;
  }
  return 0;
}

int driveTypeNumber(const std::string& type) {
  static const std::pair<const char*, int> table[] = {
      {"Unknown", 0}, {"NoRootDirectory", 1}, {"Removable", 2}, {"Fixed", 3}, {"Remote", 4}, {"CD-ROM", 5}, {"RAM", 6}};
  for (auto [n, v] : table) {
    if (psEquals(n, type)) return v;
  }
  return 0;
}

Reply getVolume(Call& call, bool withTypes) {
  Json host = call.root.host();
  // With this knob set, the type fields hold words instead of numbers, such as "NTFS" for 14 and
  // "Fixed" for 3. It has no bearing on the listing without types.
  bool words = withTypes && peekKnob(call.root, "get_volume_type_words").has_value();
  std::vector<Json> items;
  if (host.contains("volumes") && host["volumes"].is_array()) {
    for (const auto& v : host["volumes"]) {
      std::string letter = v.value("letter", "");
      // Mirrors the script's own filter on DriveLetter, which drops volumes that have none.
      if (letter.empty()) continue;
      Json o = Json::object();
      o["DriveLetter"] = letter.substr(0, 1);
      o["FileSystemLabel"] = v.value("label", "");
      // The default's type decides what the JSON number is converted to; a plain 0 would make it
      // int, too small for ordinary disk sizes.
      o["Size"] = v.value("size", std::uint64_t{0});
      o["SizeRemaining"] = v.value("free", std::uint64_t{0});
      if (withTypes) {
        std::string fsName = v.value("file_system", "NTFS");
        std::string type = v.value("drive_type", "Fixed");
        o["FileSystemType"] = words ? Json(fsName) : Json(fileSystemNumber(fsName));
        o["DriveType"] = words ? Json(type) : Json(driveTypeNumber(type));
      }
      items.push_back(o);
    }
  }
  return Reply{0, psJsonPipeline(items, true), ""};
}

}  // namespace

// Translates a local path below the root back to its Windows form. "drives/C/Tools" becomes
// "C:\Tools" and "unc/srv/share" becomes "\\srv\share"; other places give nullopt.
std::optional<std::string> windowsPathOf(const SimRoot& root, const fs::path& local) {
  // Compares the path texts only and does not resolve symbolic links. The result is empty when the
  // two cannot be related and starts with ".." when local lies outside the root.
  fs::path rel = local.lexically_relative(root.dir());
  auto it = rel.begin();
  if (rel.empty() || it == rel.end() || *it == "..") return std::nullopt;
  std::string head = it->string();
  ++it;
  std::string out;
  if (head == "drives" && it != rel.end()) {
    out = it->string() + ":";
    ++it;
    // A drive's root needs its backslash, since "C:" alone means the current folder on that drive
    // in Windows.
    if (it == rel.end()) return out + "\\";
  } else if (head == "unc") {
    // Only the first of the two leading backslashes; the loop below puts the second before the
    // server name.
    out = "\\";
  } else {
    return std::nullopt;
  }
  for (; it != rel.end(); ++it) {
    if (!it->empty() && *it != ".") out += "\\" + it->string();
  }
  return out;
}

std::optional<Reply> answerCoreTool(Call& call) {
  if (call.tool == "sc") return answerSc(call);
  if (call.tool == "reg") return answerReg(call);
  if (call.tool == "where") return answerWhere(call);
  return std::nullopt;
}

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<ScriptHandler>& coreScripts() {
  static const std::vector<ScriptHandler> scripts = {
      {PsTemplate("is-administrator",
                  "([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole("
                  "[Security.Principal.WindowsBuiltInRole]'Administrator')"),
       [](Call& call, const std::vector<std::string>&) {
         // A host that does not state "elevated" counts as not elevated. The words are spelled as
         // PowerShell prints booleans.
         return Reply{0, psLine(call.root.host().value("elevated", false) ? "True" : "False"), ""};
       }},
      {PsTemplate("get-volume",
                  "Get-Volume | Where-Object {$_.DriveLetter} | Select-Object DriveLetter, FileSystemLabel, Size, "
                  "SizeRemaining | ConvertTo-Json -Compress"),
       [](Call& call, const std::vector<std::string>&) { return getVolume(call, false); }},
      {PsTemplate("get-volume-types",
                  "Get-Volume | Where-Object {$_.DriveLetter} | Select-Object DriveLetter, FileSystemLabel, Size, "
                  "SizeRemaining, FileSystemType, DriveType | ConvertTo-Json -Compress"),
       [](Call& call, const std::vector<std::string>&) { return getVolume(call, true); }},
  };
  return scripts;
}

}  // namespace winsim
