/*
 * Plays the scripts that make and delete a shadow copy. diskshadowTool checks the script text and
 * hands over to create or remove. create copies the volume, takes the knobs, exposes the copy and
 * stores a record in the state file; remove takes that record out again and passes it to
 * removeShadow. The record carries what the later call needs: the set id that names the folder,
 * the letter of the link and the pid of a child that may still be waiting to make it.
 */
#include "hvsim/hv_diskshadow.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/knobs.h"
#include "hvsim/hv_disks.h"
#include "hvsim/hv_state.h"

namespace winsim::hv {

namespace {

constexpr const char* kCreateLines[] = {"set context persistent", "set option transportable", "set verbose on",
                                        "begin backup"};

// Script text that fits neither shape leaves through here, which flags the call as unrecognised
// besides failing it.
Reply syntax(Call& call, const std::string& line) {
  call.unrecognised = true;
  return Reply{1, "", "DiskShadow: unknown command or parameter: " + line + "\r\n"};
}

std::string banner(const SimRoot& root) {
  return "Microsoft DiskShadow version 1.0\r\nCopyright (C) 2013 Microsoft Corporation\r\nOn computer:  " +
         root.host().value("computer_name", "WIN-HOST") + "\r\n\r\n";
}

// Exactly a letter and a colon: `D:` passes, `D` and `D:\` do not.
bool isLetter(const std::string& s) {
  return s.size() == 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]));
}
// Reads the first character alone, so `d:` and `D` both give `D`; remove relies on this to compare
// a recorded letter with an argument that has a colon. An empty text would give a NUL character,
// which is why remove rules it out first.
std::string upperLetter(const std::string& s) {
  return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(s[0]))));
}

// Copies one file, sharing its blocks (reflink) where the file system can.
void cloneFile(const fs::path& from, const fs::path& to) {
  // A failure to open or to clone is not reported here; it falls through to the plain copy, which
  // throws if it fails too.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool cloned = out >= 0 && ::ioctl(out, FICLONE, in) == 0;
    if (out >= 0) ::close(out);
    ::close(in);
    if (cloned) return;
  }
  // The attempt above may have left an empty target behind, hence overwrite_existing.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Copies drives/<V> into the shadow folder; returns each file's SHA-256 by
// its Windows path on the volume.
Json copyVolume(const fs::path& volume, const fs::path& shadow, const std::string& letter) {
  Json files = Json::object();
  fs::create_directories(shadow);
  for (auto it = fs::recursive_directory_iterator(volume); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), volume);
    const fs::path target = shadow / rel;
    // Tested first because is_directory and is_regular_file follow links; a link would otherwise
    // be copied as the thing it points to.
    if (it->is_symlink()) continue;
    if (it->is_directory()) {
      fs::create_directories(target);
    } else if (it->is_regular_file()) {
      cloneFile(it->path(), target);
      std::string win = letter + ":";
      // For letter D, `VMs/a.vhdx` becomes `D:\VMs\a.vhdx`.
      for (const auto& part : rel) win += "\\" + part.string();
      // Hashed from the copy, not the source, so the value describes the bytes that the shadow
      // holds even if the volume changes later.
      files[win] = sha256File(target);
    }
  }
  return files;
}

// Switches a copy between read-only and writable. Removing an entry needs write permission on its
// folder, so removeShadow has to make the tree writable before it deletes. A missing folder is
// accepted and nothing is done.
void setTreeMode(const fs::path& dir, bool writable) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return;
  auto mode = [&](const fs::path& p, bool isDir) {
    ::chmod(p.c_str(), isDir ? (writable ? 0755 : 0555) : (writable ? 0644 : 0444));
  };
  // The walk yields the entries below the folder but not the folder itself, so its mode is set
  // separately.
  if (writable) mode(dir, true);
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // chmod follows links and would change a file outside the tree.
    if (it->is_symlink()) continue;
    mode(it->path(), it->is_directory());
  }
  if (!writable) mode(dir, true);
}

// seedHv writes no "shadows" list, so it is added on first use; a value of another type is
// replaced by an empty list.
Json& shadowsOf(Json& doc) {
  if (!doc.contains("shadows") || !doc["shadows"].is_array()) doc["shadows"] = Json::array();
  return doc["shadows"];
}

// Links drives/<L> to the shadow copy after `delayMs` in a detached child
// that outlives this call (its output closed, so the caller does not wait).
pid_t exposeLater(const SimRoot& root, const std::string& setId, const std::string& letter, int delayMs) {
  pid_t pid = ::fork();
  // The parent returns here, and so does a failed fork with -1; removeShadow kills only a pid
  // above 0.
  if (pid != 0) return pid;
  ::setsid();
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  std::error_code ec;
  // If the set was deleted during the delay there is nothing to link. The child then leaves by
  // _exit, so exit handlers and buffered output inherited from the parent do not run a second
  // time.
  if (fs::exists(root.file("shadows") / setId, ec)) fs::create_directory_symlink(root.file("shadows") / setId,
                                                                                  root.file("drives") / letter, ec);
  ::_exit(0);
}

// Once the two checks at the top have passed, every outcome that the knobs can choose records the
// shadow, failures included, so a later delete can find and remove it.
Reply create(Call& call, const std::string& volume, const std::string& letter, const std::string& echo) {
  const SimRoot& root = call.root;
  std::string out = banner(root) + echo;
  const fs::path volumeDir = root.file("drives") / volume;
  std::error_code ec;
  if (!fs::is_directory(volumeDir, ec)) {
    return Reply{1, out, "The volume " + volume + ": is not a valid volume or is not supported.\r\n"};
  }
  // symlink_status does not follow the link, so a letter whose link points nowhere still counts as
  // in use.
  if (fs::exists(fs::symlink_status(root.file("drives") / letter, ec))) {
    return Reply{1, out, "The drive letter " + letter + ": is already in use.\r\n"};
  }
  const std::string setId = newGuid();
  const std::string shadowId = newGuid();
  const fs::path shadowDir = root.file("shadows") / ("{" + setId + "}");
  Json files;
  {
    // Writers hold this lock shared, so the copy waits for them and catches no block half written.
    // It is released with the scope, since the later steps work on the copy.
    FileLock lock = root.lock("volume-" + volume, LockMode::kExclusive);
    files = copyVolume(volumeDir, shadowDir, volume);
  }
  setTreeMode(shadowDir, false);
  call.extras["set_id"] = "{" + setId + "}";
  call.extras["volume"] = volume + ":";
  call.extras["files"] = files;

  // All five knobs are taken before the branches, so one that is outranked is used up as well. A
  // taken letter outranks never exposing, which outranks exposing late.
  const bool noId = takeKnob(root, "diskshadow_no_id").has_value();
  std::optional<Json> exitKnob = takeKnob(root, "diskshadow_exit");
  std::optional<Json> late = takeKnob(root, "diskshadow_expose_late");
  const bool never = takeKnob(root, "diskshadow_expose_never").has_value();
  const bool taken = takeKnob(root, "diskshadow_letter_taken").has_value();

  out += "Alias CorvaneVol for shadow ID {" + shadowId + "} set as environment variable.\r\n";
  out += "Alias VSS_SHADOW_SET for shadow set ID {" + setId + "} set as environment variable.\r\n\r\n";
  if (!noId) out += "Shadow copy set ID: {" + setId + "}\r\n";
  out += "\t* Shadow copy ID = {" + shadowId + "}\t\t%CorvaneVol%\r\n";
  out += "\t\t- Original volume name: " + volume + ":\\\r\n\r\n";
  out += "Number of shadow copies listed: 1\r\n";
  out += "-> expose %CorvaneVol% " + letter + ":\r\n";

  Json record = {{"set_id", "{" + setId + "}"}, {"volume", volume}, {"letter", letter}, {"expose_pid", 0}};
  int code = 0;
  std::string err;
  if (taken) {
    // Another process takes the letter between the check and the expose.
    fs::create_directories(root.file("drives") / letter);
    err = "The drive letter " + letter + ": is already in use.\r\n";
    code = 1;
    // The folder now at this letter is not this shadow's link. The empty letter keeps removeShadow
    // away from it and stops a delete by letter from matching, so this set has to be deleted by
    // its id.
    record["letter"] = "";
  } else if (never) {
    // Success is reported though no link is made. The letter stays in the record, so a delete by
    // letter still finds the set.
    out += "-> %CorvaneVol% = {" + shadowId + "}\r\nThe shadow copy was successfully exposed as " + letter + ":\\.\r\n";
  } else if (late) {
    // The output claims success at once while the link follows after the delay; the pid is kept so
    // that a delete in between can stop the child.
    record["expose_pid"] = exposeLater(root, "{" + setId + "}", letter, late->value("ms", 1000));
    out += "-> %CorvaneVol% = {" + shadowId + "}\r\nThe shadow copy was successfully exposed as " + letter + ":\\.\r\n";
  } else {
    fs::create_directory_symlink(shadowDir, root.file("drives") / letter);
    out += "-> %CorvaneVol% = {" + shadowId + "}\r\nThe shadow copy was successfully exposed as " + letter + ":\\.\r\n";
  }
  // Applies only while the code is 0, so a taken letter keeps its own error text. The shadow stays
  // as it was exposed.
  if (exitKnob && code == 0) {
    code = exitKnob->value("code", 1);
    err = "The operation failed (simulated).\r\n";
  }
  root.update(kStateFile, [&](Json& doc) { shadowsOf(doc).push_back(record); });
  return Reply{code, out, err};
}

void removeShadow(const SimRoot& root, const Json& record) {
  // The child goes first; left alive, it could still link the letter while the copy is being
  // removed.
  if (int pid = record.value("expose_pid", 0); pid > 0) ::kill(pid, SIGKILL);
  std::error_code ec;
  const std::string letter = record.value("letter", "");
  const fs::path shadowDir = root.file("shadows") / record.value("set_id", "");
  if (!letter.empty()) {
    const fs::path link = root.file("drives") / letter;
    // The link is removed only if it points at this very copy; a plain folder or another shadow's
    // link stays. Paths are compared as text, so create and exposeLater have to build the link
    // target in the same way as here.
    if (fs::is_symlink(link, ec) && fs::read_symlink(link, ec) == shadowDir) fs::remove(link, ec);
  }
  setTreeMode(shadowDir, true);
  fs::remove_all(shadowDir, ec);
}

// `delete shadows set {id}` or `delete shadows exposed L:`.
Reply remove(Call& call, const std::string& kind, const std::string& what, const std::string& echo) {
  const SimRoot& root = call.root;
  std::optional<Json> found;
  root.update(kStateFile, [&](Json& doc) {
    Json& list = shadowsOf(doc);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Json& r = list[i];
      // A set id must match exactly, braces and case included. Letters ignore case and the colon:
      // a recorded `S` matches `s:`.
      bool match = kind == "set" ? r.value("set_id", "") == what
                                 : !r.value("letter", "").empty() && upperLetter(r.value("letter", "")) == upperLetter(what);
      if (match) {
        // Copied before the erase, because `r` refers into the list. The return that follows ends
        // the loop, whose index no longer fits.
        found = r;
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  });
  std::string out = banner(root) + echo;
  if (!found) {
    return Reply{1, out, kind == "set" ? "The shadow copy set " + what + " was not found.\r\n"
                                       : "No shadow copy is exposed as " + what + "\r\n"};
  }
  removeShadow(root, *found);
  call.extras["set_id"] = found->value("set_id", "");
  out += "Deleting shadow copy set " + found->value("set_id", "") + "...\r\n\r\nNumber of shadow copies deleted: 1\r\n";
  return Reply{0, out, ""};
}

}  // namespace

std::optional<Reply> diskshadowTool(Call& call) {
  const auto args = call.args();
  // Any other command line gives nullopt and leaves the reply to the caller.
  if (args.size() != 2 || args[0] != "/s") return std::nullopt;
  const fs::path script = call.root.hostFs().map(args[1]);
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) return Reply{1, "", "The script file " + args[1] + " could not be found.\r\n"};
  const std::string text = readWholeFile(script);
  // Stored before parsing, so a rejected script is kept too.
  call.extras["script"] = text;
  // This check also guarantees that the search for a line end below finds one every time, so `end`
  // is a real position.
  if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) return syntax(call, "(script without a final CRLF)");
  std::vector<std::string> lines;
  std::string echo;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find("\r\n", at);
    std::string line = text.substr(at, end - at);
    at = end + 2;
    if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) return syntax(call, line);
    // Comment lines are echoed too, but they do not count towards the number of lines that picks
    // the shape.
    echo += "-> " + line + "\r\n";
    if (line.starts_with("#")) continue;
    lines.push_back(line);
  }
  // Splits at single spaces. Two spaces between words give an empty word, which then fails the
  // checks below, so spacing has to be exact.
  auto words = [](const std::string& line) {
    std::vector<std::string> w;
    std::size_t at = 0;
    while (at < line.size()) {
      std::size_t end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      w.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    return w;
  };
  // Nine lines can only be the create shape. The lines are checked from top to bottom, so the
  // error names the first one that differs.
  if (lines.size() == 9) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (lines[i] != kCreateLines[i]) return syntax(call, lines[i]);
    }
    auto add = words(lines[4]);
    auto expose = words(lines[6]);
    if (add.size() != 5 || add[0] != "add" || add[1] != "volume" || !isLetter(add[2]) || add[3] != "alias" ||
        add[4] != "CorvaneVol") {
      return syntax(call, lines[4]);
    }
    if (lines[5] != "create") return syntax(call, lines[5]);
    if (expose.size() != 3 || expose[0] != "expose" || expose[1] != "%CorvaneVol%" || !isLetter(expose[2])) {
      return syntax(call, lines[6]);
    }
    if (lines[7] != "end backup") return syntax(call, lines[7]);
    if (lines[8] != "exit") return syntax(call, lines[8]);
    call.templateName = "diskshadow-create";
    return create(call, upperLetter(add[2]), upperLetter(expose[2]), echo);
  }
  if (lines.size() == 2 && lines[1] == "exit") {
    auto w = words(lines[0]);
    // The length test asks for at least one character between the braces, so `{}` is refused.
    if (w.size() == 4 && w[0] == "delete" && w[1] == "shadows" && w[2] == "set" && w[3].size() > 2 &&
        w[3].front() == '{' && w[3].back() == '}') {
      call.templateName = "diskshadow-delete-set";
      return remove(call, "set", w[3], echo);
    }
    if (w.size() == 4 && w[0] == "delete" && w[1] == "shadows" && w[2] == "exposed" && isLetter(w[3])) {
      call.templateName = "diskshadow-delete-exposed";
      return remove(call, "exposed", w[3], echo);
    }
  }
  return syntax(call, lines.empty() ? std::string("(empty script)") : lines[0]);
}

void removeAllShadows(const SimRoot& root) {
  // The list is emptied after the loop, so an interruption midway leaves the records for another
  // run. A state file without "shadows" reads as an empty list.
  Json doc = root.read(kStateFile);
  for (const auto& r : doc.value("shadows", Json::array())) removeShadow(root, r);
  root.update(kStateFile, [](Json& d) { d["shadows"] = Json::array(); });
}

}  // namespace winsim::hv
