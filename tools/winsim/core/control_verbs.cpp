/*
 * Carries out the shared command-line verbs on a simulated host's root: adding knobs, placing
 * files on its volumes and printing its journal. runSharedVerb() chooses the verb by args[0], and
 * the verb has options() sort the remaining arguments into name and value pairs. Arguments are
 * checked before anything is written, so exit code 2 leaves the root unchanged. Results go to out
 * and complaints to err.
 */
#include "core/control_verbs.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>

#include "core/journal.h"
#include "core/knobs.h"

namespace winsim {

namespace {

// --name value pairs; a repeated or unknown option, or one without a value,
// is an error naming it.
std::optional<std::map<std::string, std::string>> options(const std::vector<std::string>& args, std::size_t from,
                                                          const std::vector<std::string>& known,
                                                          const std::string& prefix, std::ostream& err) {
  std::map<std::string, std::string> out;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (std::find(known.begin(), known.end(), a) == known.end()) {
      err << prefix << ": unknown argument " << a << "\n";
      return std::nullopt;
    }
    if (i + 1 >= args.size()) {
      err << prefix << ": " << a << " needs a value\n";
      return std::nullopt;
    }
    // The increment steps over the value, which is taken as it stands: in "--text --seed" the text
    // is "--seed". emplace() does not overwrite an existing key, and that is how a repeated option
    // shows.
    if (!out.emplace(a, args[++i]).second) {
      err << prefix << ": " << a << " is given twice\n";
      return std::nullopt;
    }
  }
  return out;
}

// A seeded byte pattern: mostly incompressible, reproducible from the seed.
std::string seededBytes(std::uint64_t size, std::uint64_t seed) {
  std::string s(size, '\0');
  // The added 1 makes seed 0 start from 1. A state of 0 would stay 0 through all the shifts below
  // and yield only zero bytes.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 32);
  }
  return s;
}

}  // namespace

std::optional<std::uint64_t> parseCount(const std::string& text) {
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // from_chars takes no sign, space or prefix for an unsigned value and reports overflow through
  // ec. It stops at the first character that is no digit, so "12x" leaves p short of end and is
  // refused.
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

int knobVerb(const SimRoot& root, const std::vector<std::string>& args, const std::string& prefix, std::ostream& out,
             std::ostream& err) {
  const std::string me = prefix + " knob";
  if (args.size() == 2 && args[1] == "--list") {
    for (const Json& k : root.read("knobs.json").value("knobs", Json::array())) out << k.dump() << "\n";
    return 0;
  }
  if (args.size() == 2 && args[1] == "--clear") {
    root.write("knobs.json", Json{{"knobs", Json::array()}});
    return 0;
  }
  // Refusing a leading "--" keeps a mistyped option from being stored as a knob name. It also
  // catches "--list" or "--clear" followed by further arguments.
  if (args.size() < 2 || args[1].empty() || args[1].rfind("--", 0) == 0) {
    err << me << ": the knob NAME is missing (usage: knob NAME [--params JSON] [--times N] | --list | --clear)\n";
    return 2;
  }
  auto o = options(args, 2, {"--params", "--times"}, me, err);
  if (!o) return 2;
  Json params = Json::object();
  if (o->count("--params")) {
    try {
      params = Json::parse(o->at("--params"));
    } catch (const std::exception&) {
      err << me << ": --params is not JSON: " << o->at("--params") << "\n";
      return 2;
    }
    // Arrays, numbers and strings parse as JSON too, so parsing alone does not prove there are
    // named parameters.
    if (!params.is_object()) {
      err << me << ": --params must be a JSON object, such as '{\"ms\": 300}'\n";
      return 2;
    }
  }
  // What addKnob() receives when --times is absent. Typed values are held to 1 to 1000000 below,
  // so they cannot be mistaken for it and fit an int.
  int times = -1;
  if (o->count("--times")) {
    auto n = parseCount(o->at("--times"));
    if (!n || *n == 0 || *n > 1000000) {
      err << me << ": --times must be a whole number from 1 up (got \"" << o->at("--times") << "\")\n";
      return 2;
    }
    times = static_cast<int>(*n);
  }
  addKnob(root, args[1], params, times);
  return 0;
}

int putFileVerb(const SimRoot& root, const std::vector<std::string>& args, const std::string& prefix,
                std::ostream& out, std::ostream& err) {
  const std::string me = prefix + " put-file";
  auto o = options(args, 1, {"--path", "--bytes", "--seed", "--text", "--from"}, me, err);
  if (!o) return 2;
  if (!o->count("--path")) {
    err << me << ": --path <Windows path> is missing (such as D:\\Data\\report.bin)\n";
    return 2;
  }
  const std::string path = o->at("--path");
  // Each count is 0 or 1, so the sum is the number of sources given. --seed is not among them:
  // beside --text or --from it is accepted and has no effect.
  const int sources = static_cast<int>(o->count("--bytes") + o->count("--text") + o->count("--from"));
  if (sources != 1) {
    err << me << ": give exactly one of --bytes, --text and --from\n";
    return 2;
  }
  // Only a file on a volume of host.json: anything else is not on the host.
  const bool lettered = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                        (path[2] == '\\' || path[2] == '/');
  // The upper-case drive letter, "D" for "d:\x", or empty when the path has no drive. It serves
  // both the volume check and the lock name, so either case of a letter leads to the same lock.
  std::string volume = lettered ? std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))))
                                : std::string();
  bool known = false;
  for (const Json& v : root.host().value("volumes", Json::array())) {
    const std::string l = v.value("letter", "");
    // Only the first character of the host's letter counts, so "d" and "D:" both match volume "D".
    // An empty volume matches nothing, which is how paths without a drive are refused.
    known = known || (!l.empty() && !volume.empty() && std::toupper(static_cast<unsigned char>(l[0])) == volume[0]);
  }
  if (!known) {
    err << me << ": --path \"" << path << "\" is not on a volume of this host (host.json \"volumes\")\n";
    return 2;
  }
  // A ".." step could lead out of the volume just checked. The test looks at the plain text, so a
  // harmless name such as "a..b.txt" is refused as well.
  if (path.find("..") != std::string::npos) {
    err << me << ": --path \"" << path << "\" may not hold \"..\"\n";
    return 2;
  }
  std::string bytes;
  if (o->count("--bytes")) {
    auto n = parseCount(o->at("--bytes"));
    // The limit is 17179869184 bytes, and that size itself passes. The content is built in memory
    // as a whole before it is written.
    if (!n || *n > (1ULL << 34)) {
      err << me << ": --bytes must be a size in bytes from 0 to 16 GiB (got \"" << o->at("--bytes") << "\")\n";
      return 2;
    }
    std::uint64_t seed = 1;
    if (o->count("--seed")) {
      auto s = parseCount(o->at("--seed"));
      if (!s) {
        err << me << ": --seed must be a whole number (got \"" << o->at("--seed") << "\")\n";
        return 2;
      }
      seed = *s;
    }
    bytes = seededBytes(*n, seed);
  } else if (o->count("--text")) {
    bytes = o->at("--text");
  } else {
    std::ifstream in(o->at("--from"), std::ios::binary);
    if (!in) {
      err << me << ": --from \"" << o->at("--from") << "\" cannot be read\n";
      return 2;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const fs::path target = root.hostFs().map(path);
  // Taken after the bytes are ready, so that generating them or reading a large --from file does
  // not hold up others waiting for the volume.
  FileLock lock = root.lock("volume-" + volume, LockMode::kShared);
  fs::create_directories(target.parent_path());
  writeFileAtomically(target, bytes);
  // Prints where the file lies on the local disk, not the Windows path that was given.
  out << target.string() << "\n";
  return 0;
}

int journalVerb(const SimRoot& root, const std::vector<std::string>& args, const std::string& prefix,
                std::ostream& out, std::ostream& err) {
  auto o = options(args, 1, {"--tail"}, prefix + " journal", err);
  if (!o) return 2;
  std::vector<Json> lines = readJournal(root.dir());
  std::size_t from = 0;
  if (o->count("--tail")) {
    auto n = parseCount(o->at("--tail"));
    if (!n) {
      err << prefix << " journal: --tail must be a whole number (got \"" << o->at("--tail") << "\")\n";
      return 2;
    }
    // The sizes are unsigned, so subtracting a larger tail would wrap round. With 5 lines, --tail
    // 2 starts at index 3, --tail 9 at 0, and --tail 0 prints nothing.
    from = lines.size() > *n ? lines.size() - *n : 0;
  }
  for (std::size_t i = from; i < lines.size(); ++i) out << lines[i].dump() << "\n";
  return 0;
}

std::optional<int> runSharedVerb(const SimRoot& root, const std::vector<std::string>& args, const std::string& prefix,
                                 std::ostream& out, std::ostream& err) {
  // nullopt means no shared verb was named, which a caller can tell apart from any exit code and
  // so go on to its own verbs.
  if (args.empty()) return std::nullopt;
  if (args[0] == "knob") return knobVerb(root, args, prefix, out, err);
  if (args[0] == "put-file") return putFileVerb(root, args, prefix, out, err);
  if (args[0] == "journal") return journalVerb(root, args, prefix, out, err);
  return std::nullopt;
}

const char* sharedVerbsHelp() {
  return "  knob NAME [--params JSON] [--times N]   add a fault on cue (--list, --clear)\n"
         "  put-file --path <Windows path> (--bytes N [--seed S] | --text T | --from FILE)\n"
         "                                          a file on a simulated volume\n"
         "  journal [--tail N]                      the calls answered, one JSON line each\n";
}

}  // namespace winsim
