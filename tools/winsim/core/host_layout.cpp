/*
 * Builds the folder tree, host.json and program links that make a directory act as a simulated
 * Windows host. defaultHost gives a starting description, and layOutHost turns it and a program
 * list into files; the order of that list decides who owns a contested tool. hostEnvironment then
 * points a process at folders listed in hostFolders, so the names in both must stay in step.
 */
#include "core/host_layout.h"

#include <set>

namespace winsim {

Json defaultHost() {
  // kGiB is 2^30 bytes, so drive C gets 200 * 1073741824 = 214748364800 bytes.
  constexpr std::uint64_t kGiB = 1ULL << 30;
  return Json{
      {"computer_name", "CORVANE-HV01"},
      {"sku", "server"},
      {"elevated", true},
      {"user", {{"name", "Administrator"}, {"domain", "CORVANE-HV01"}}},
      {"code_page", 65001},
      {"time_zone", "UTC"},
      {"volumes",
       Json::array({{{"letter", "C"}, {"label", "System"}, {"size", 200 * kGiB}, {"free", 120 * kGiB},
                     {"file_system", "NTFS"}, {"drive_type", "Fixed"}},
                    {{"letter", "D"}, {"label", "Data"}, {"size", 500 * kGiB}, {"free", 400 * kGiB},
                     {"file_system", "NTFS"}, {"drive_type", "Fixed"}}})},
      {"services", Json::object()},
      {"registry", Json::object()},
      {"path", Json::array({"C:\\Windows\\System32", "C:\\Windows"})},
      {"pathext", ".COM;.EXE;.BAT;.CMD"},
      {"programs", Json::array()},
      {"free_space", Json::object()},
  };
}

const std::vector<std::string>& hostFolders() {
  static const std::vector<std::string> folders = {"drives/C", "drives/D", "unc",         "bin", "locks",
                                                   "tmp",      "programdata", "xdg", "home"};
  return folders;
}

void layOutHost(const fs::path& root, Json host, const std::vector<HostProgram>& programs) {
  for (const std::string& d : hostFolders()) fs::create_directories(root / d);
  // Every lettered volume of host.json is a folder under drives/.
  for (const Json& v : host.value("volumes", Json::array())) {
    // The first character alone names the folder, so "C:" gives drives/C; a volume with no letter
    // is skipped.
    const std::string letter = v.value("letter", "");
    if (!letter.empty()) fs::create_directories(root / "drives" / letter.substr(0, 1));
  }
  host["programs"] = Json::array();
  for (const HostProgram& p : programs) host["programs"].push_back(p.binary);
  SimRoot(root).write("host.json", host);
  const corvane::HostFs hostFs(root);
  std::set<fs::path> claimed;
  // The claimed set spans all programs, so a later program leaves an earlier one's link alone. The
  // link holds binary as given; a relative path would be resolved from the link's own folder.
  auto link = [&claimed](const std::string& binary, const fs::path& at) {
    if (!claimed.insert(at).second) return;
    fs::create_directories(at.parent_path());
    std::error_code ec;
    // create_symlink fails on an existing path, so a link left by an earlier layout has to go
    // first.
    fs::remove(at, ec);
    fs::create_symlink(binary, at);
  };
  for (const HostProgram& p : programs) {
    for (const std::string& w : p.windowsPaths) link(p.binary, hostFs.map(w));
    for (const std::string& b : p.bareNames) link(p.binary, root / "bin" / b);
  }
}

std::vector<std::pair<std::string, std::string>> hostEnvironment(const fs::path& root, const Json& host) {
  return {{"CORVANE_HOST_ROOT", root.string()},
          {"TMPDIR", (root / "tmp").string()},
          {"PROGRAMDATA", (root / "programdata").string()},
          {"XDG_DATA_HOME", (root / "xdg").string()},
          {"HOME", (root / "home").string()},
          {"COMPUTERNAME", host.value("computer_name", "CORVANE-HV01")},
          {"SystemDrive", "C:"}};
}

}  // namespace winsim
