// The rights of what the agent writes, through the real executable under
// the umasks that leave files readable (022) or writable (000) by everyone:
// a local-folder store, the machine and user folders, the database and the
// logs are their owner's alone; a restore writes no file wider than 0644.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

class StoreModesTest : public CliTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // The command under the umask of the test's parameter.
  CliRun underUmask(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    std::string line = std::string("umask ") + GetParam() + "; exec \"$0\" \"$@\"";
    std::vector<std::string> wrapped{"-c", line, executable().string()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return runProgram("/bin/sh", wrapped, scratch(), "", env);
  }

  // Makes the file set S1 of `source` on the local-folder store `store` and
  // backs it up once, both under the umask.
  void backUpOnce(const fs::path& source, const fs::path& store, const std::map<std::string, std::string>& env) {
    CliRun run = underUmask({"sets", "create", "file", "S1", "--source", source.string(), "--dest", "local",
                             "--local-path", store.string()},
                            env);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    run = underUmask({"backup", "run", "S1"}, env);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  }

  // Every file and folder below `root` (itself included) with a mode wider
  // than `fileMode` / `folderMode`.
  static std::vector<std::string> wider(const fs::path& root, mode_t fileMode, mode_t folderMode) {
    std::vector<std::string> out;
    auto check = [&](const fs::path& p) {
      const mode_t mode = modeOf(p);
      const mode_t allowed = fs::is_directory(p) ? folderMode : fileMode;
      if ((mode & ~allowed) != 0) out.push_back(p.string() + " " + octal(mode));
    };
    check(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_symlink()) check(e.path());
    }
    return out;
  }
};

TEST_P(StoreModesTest, StoreMachineAndUserFoldersAreOwnerOnlyAndRestoresAreNoWiderThan0644) {
  // Everything the agent makes lives below these (none exists yet).
  const fs::path machine = scratch() / "umask-machine";
  const fs::path user = scratch() / "umask-user";
  const std::map<std::string, std::string> env{{"PROGRAMDATA", machine.string()}, {"XDG_DATA_HOME", user.string()}};
  const fs::path source = folder("src");
  writeFile(source / "secret.txt", "only mine\n");
  ::chmod((source / "secret.txt").c_str(), 0600);
  writeFile(source / "deep/notes.txt", "notes\n");
  const fs::path store = scratch() / "store";  // made by the agent

  ASSERT_NO_FATAL_FAILURE(backUpOnce(source, store, env));

  // A pack, its index and the manifest were written; none of it, nor any
  // folder the agent made, is open to anyone but the owner.
  bool sawPack = false;
  for (const auto& e : fs::recursive_directory_iterator(store)) sawPack |= e.path().extension() == ".pack";
  EXPECT_TRUE(sawPack);
  EXPECT_EQ(wider(store, 0600, 0700), std::vector<std::string>{});
  EXPECT_EQ(wider(machine, 0600, 0700), std::vector<std::string>{});
  EXPECT_EQ(wider(user, 0600, 0700), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(machine / "Corvane" / "corvane.db"));

  // A restore writes no file wider than 0644.
  const fs::path restored = scratch() / "restored";
  CliRun run = underUmask({"restore", "run", "S1", "--output", restored.string()}, env);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_TRUE(fs::exists(restored / "src" / "deep" / "notes.txt"));
  for (const auto& e : fs::recursive_directory_iterator(restored)) {
    if (e.is_regular_file()) EXPECT_EQ(modeOf(e.path()) & ~mode_t{0644}, 0U) << e.path() << octal(modeOf(e.path()));
  }
}

// One source file of the mode table: its name, its mode at backup time and
// its content (one is large enough to be restored a piece at a time).
struct ModeCase {
  const char* name;
  mode_t mode;
  std::size_t size;
};

std::string contentOf(const ModeCase& c) {
  std::string content(c.size, '\0');
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(c.mode);
  for (char& ch : content) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return content;
}

// The rights each restored file has: what it had at backup time, never
// wider than 0644 (set-uid, set-gid and sticky never come back); a point
// whose manifest predates the recorded modes restores every file 0644.
TEST_P(StoreModesTest, RestoredFilesKeepTheirBackedUpModeNoWiderThan0644) {
  const fs::path machine = scratch() / "umask-machine";
  const fs::path user = scratch() / "umask-user";
  const std::map<std::string, std::string> env{{"PROGRAMDATA", machine.string()}, {"XDG_DATA_HOME", user.string()}};
  std::vector<ModeCase> cases{{"private.key", 0600, 100},     {"group.txt", 0640, 200},
                              {"tool.sh", 0755, 300},         {"plain.txt", 0644, 400},
                              {"readonly.txt", 0400, 500},    {"setuid.bin", 04755, 600},
                              {"everyone.txt", 0666, 700},    {"large-private.bin", 0600, (1u << 20) + 4096}};
  // Only root reads a file of mode 0000 to back it up.
  if (::geteuid() == 0) cases.push_back({"none.txt", 0000, 50});
  const fs::path source = folder("src");
  for (const ModeCase& c : cases) {
    writeFile(source / "deep" / c.name, contentOf(c));
    ASSERT_EQ(::chmod((source / "deep" / c.name).c_str(), c.mode), 0) << c.name;
  }
  const fs::path store = scratch() / "store";
  ASSERT_NO_FATAL_FAILURE(backUpOnce(source, store, env));

  // Restores the newest point into `into` and checks every file's rights
  // against `expected` and its content against the source.
  auto restoreAndCheck = [&](const fs::path& into, const std::function<mode_t(const ModeCase&)>& expected) {
    CliRun restored = underUmask({"restore", "run", "S1", "--output", into.string()}, env);
    ASSERT_EQ(restored.exitCode, 0) << restored.out << restored.err;
    for (const ModeCase& c : cases) {
      const fs::path file = into / "src" / "deep" / c.name;
      EXPECT_EQ(octal(modeOf(file)), octal(expected(c))) << c.name << " backed up as " << octal(c.mode);
      EXPECT_TRUE(readFile(file) == contentOf(c)) << c.name;
    }
  };
  restoreAndCheck(scratch() / "restored", [](const ModeCase& c) { return c.mode & 0644; });

  // The same point as a run before the modes were recorded wrote it: its
  // manifest (plain JSON here) without any "mode".
  std::size_t stripped = 0;
  for (const auto& e : fs::recursive_directory_iterator(store)) {
    if (e.path().parent_path().filename() != "manifests" || e.path().extension() != ".json") continue;
    const std::string text = readFile(e.path());
    const std::string older = std::regex_replace(text, std::regex(R"(,"mode":[0-9]+)"), "");
    ASSERT_TRUE(older != text) << "the manifest records no mode: " << text.substr(0, 400);
    writeFile(e.path(), older);
    ++stripped;
  }
  ASSERT_EQ(stripped, 1U);
  restoreAndCheck(scratch() / "restored-older", [](const ModeCase&) { return mode_t{0644}; });
}

INSTANTIATE_TEST_SUITE_P(Umasks, StoreModesTest, ::testing::Values("022", "000"),
                         [](const auto& info) { return std::string("umask") + info.param; });

}  // namespace
}  // namespace corvane::clitest
