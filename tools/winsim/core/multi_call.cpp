#include "core/multi_call.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/core_tools.h"
#include "core/journal.h"

namespace winsim {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return p;
  return buf;
}

// The next program of host.json's "programs" after this one, if any.
std::optional<std::string> nextProgram(const SimRoot& root) {
  Json host = root.host();
  if (!host.contains("programs") || !host["programs"].is_array()) return std::nullopt;
  // The process may have been started through a link, so both sides are resolved to real paths.
  // With programs a, b and c, b gets c, while c, or a program not on the list, gets nothing and
  // the chain ends.
  std::string self = realPath("/proc/self/exe");
  const Json& programs = host["programs"];
  for (std::size_t i = 0; i < programs.size(); ++i) {
    if (programs[i].is_string() && realPath(programs[i].get<std::string>()) == self) {
      if (i + 1 < programs.size() && programs[i + 1].is_string()) return programs[i + 1].get<std::string>();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The tool's own answer to a call it does not take.
Reply syntaxError(const std::string& tool) {
  if (tool == "powershell") return unrecognisedScript();
  if (tool == "reg") return {1, "", "ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n"};
  if (tool == "sc") return {1639, "[SC] The parameter is incorrect: unrecognised call\r\n", ""};
  if (tool == "where") return {2, "", "ERROR: Invalid syntax.\r\nType \"WHERE /?\" for usage.\r\n"};
  return {1, "", tool + ": unrecognised call\r\n"};
}

void emit(const Reply& r) {
  std::fwrite(r.out.data(), 1, r.out.size(), stdout);
  std::fwrite(r.err.data(), 1, r.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
}

// The first matching template in table order answers, and its decoded slots are journaled in
// script order.
std::optional<Reply> tryScripts(Call& call, const std::vector<ScriptHandler>& scripts, const PsSplit& split) {
  for (const auto& h : scripts) {
    if (auto slots = h.templ.match(split)) {
      call.templateName = h.templ.name();
      call.literals = Json::array();
      for (const auto& s : *slots) call.literals.push_back(s);
      return h.evaluate(call, *slots);
    }
  }
  return std::nullopt;
}

std::optional<Reply> answer(Call& call, const Family& family) {
  if (call.tool == "powershell") {
    auto args = call.args();
    // Four arguments in exactly these spellings make a script call; other forms go on to the next
    // program. This branch returns on every path, so a powershell entry in family.tools would not
    // be reached.
    if (args.size() != 4 || args[0] != "-NoProfile" || args[1] != "-NonInteractive" || args[2] != "-Command") {
      return std::nullopt;
    }
    call.script = args[3];
    PsSplit split = splitPsScript(call.script);
    if (auto r = tryScripts(call, coreScripts(), split)) return r;
    return tryScripts(call, family.scripts, split);
  }
  if (auto r = answerCoreTool(call)) return r;
  auto it = family.tools.find(call.tool);
  if (it != family.tools.end()) return it->second(call);
  return std::nullopt;
}

}  // namespace

std::string toolName(const std::string& argv0) {
  std::string base = argv0;
  auto slash = base.find_last_of("/\\");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  base = lower(base);
  // The name is already lower case, so SC.EXE gives sc; a file called just ".exe" keeps its name.
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".exe") == 0) base.resize(base.size() - 4);
  return base;
}

Reply unrecognisedScript() { return {1, "", "unrecognised script\r\n"}; }

int runMultiCall(int argc, char** argv, const Family& family) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) return 2;
  std::string tool = toolName(args[0]);
  try {
    // Help needs no host: a person reads it before making one.
    const bool help = tool == family.name &&
                      (args.size() < 2 || args[1] == "--help" || args[1] == "-h" || args[1] == "help");
    SimRoot root = help ? SimRoot(fs::path()) : SimRoot::fromEnvironment();
    // toolName returns lower case, so family.name must be lower case too for the control verbs to
    // be reached.
    if (tool == family.name) {
      if (!family.control) {
        std::cerr << family.name << ": no control verbs\n";
        return 2;
      }
      return family.control(root, std::vector<std::string>(args.begin() + 1, args.end()));
    }
    Call call{root, family.name, tool, args, "", "", Json::array(), Json::object(), false};
    std::optional<Reply> reply = answer(call, family);
    if (!reply) {
      if (auto next = nextProgram(root)) {
        std::vector<char*> av;
        // The pointers lead into args, which must stay unchanged until execv, and the list must
        // end in a null pointer. argv[0] is kept, so the next program plays the same tool.
        for (auto& a : args) av.push_back(a.data());
        av.push_back(nullptr);
        ::execv(next->c_str(), av.data());
        // execv returns only on failure; the call is then journaled and answered here as
        // unrecognised.
        std::cerr << family.name << ": cannot hand on to " << *next << "\n";
      }
      JournalEntry entry{family.name, tool, args, "", call.literals, 0, true, call.extras};
      Reply r = syntaxError(tool);
      entry.exitCode = r.exitCode;
      appendJournal(root, entry);
      emit(r);
      return r.exitCode;
    }
    // Journaled before it is emitted: if the append throws, the caller gets exit code 3 and no
    // part of the reply.
    appendJournal(root, JournalEntry{family.name, tool, args, call.templateName, call.literals, reply->exitCode,
                                     call.unrecognised, call.extras});
    emit(*reply);
    return reply->exitCode;
  } catch (const std::exception& e) {
    std::cerr << family.name << " (" << tool << "): " << e.what() << "\n";
    return 3;
  }
}

}  // namespace winsim
