// The rights of what the agent writes, through the real executable under
// the umasks that leave files readable (022) or writable (000) by everyone:
// a local-folder store, the machine and user folders, the database and the
// logs are their owner's alone; a restore writes no file wider than 0644.
#include <sys/stat.h>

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

  CliRun run = underUmask({"sets", "create", "file", "S1", "--source", source.string(), "--dest", "local",
                           "--local-path", store.string()},
                          env);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  run = underUmask({"backup", "run", "S1"}, env);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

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
  run = underUmask({"restore", "run", "S1", "--output", restored.string()}, env);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_TRUE(fs::exists(restored / "src" / "deep" / "notes.txt"));
  for (const auto& e : fs::recursive_directory_iterator(restored)) {
    if (e.is_regular_file()) EXPECT_EQ(modeOf(e.path()) & ~mode_t{0644}, 0U) << e.path() << octal(modeOf(e.path()));
  }
}

INSTANTIATE_TEST_SUITE_P(Umasks, StoreModesTest, ::testing::Values("022", "000"),
                         [](const auto& info) { return std::string("umask") + info.param; });

}  // namespace
}  // namespace corvane::clitest
