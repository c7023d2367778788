/*
 * Checks the run logger from the outside: tests open a logger, write lines, close it, then read
 * the file back and compare exact text. A fixed clock and the fixture's temporary folders make
 * file names and line prefixes predictable. Further tests replace the destination with an unusable
 * folder or a throwing sink and capture standard error, to show that failures are reported there
 * and not raised. The last one follows debug lines into their own run log and back to standard
 * error.
 */
#include "runtime/run_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/time_format.h"
#include "runtime/debug_lines.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// 2024-03-05T10:20:30.123456 UTC.
const SystemTime kStart{std::chrono::microseconds(1709634030123456)};
const std::string kStartText = "2024-03-05T10:20:30.123456";
// The start time in whole milliseconds, as file names use it: 1709634030123456 microseconds lose
// their last three digits and give 1709634030123.
const std::string kStartMs = "1709634030123";
const std::string kPrefix = kStartText + " ";

// Sets an environment variable for one scope, or removes it when the value is null, and restores
// the former state at the end. The name is kept as a pointer, so it must outlive the object, as a
// string literal does. Objects for the same name may be nested: each restores what it found, and
// reverse destruction order brings back the outermost value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer getenv returned. An unset variable
    // leaves old_ empty, so the destructor removes the name instead of setting it to an empty
    // text.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Every test gets fresh app-support and machine folders and UTC local time,
// so line prefixes are exact.
class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/corvane-runlog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    xdg_.emplace("XDG_DATA_HOME", (root_ / "support").c_str());
    programData_.emplace("PROGRAMDATA", (root_ / "machine").c_str());
    tz_.emplace("TZ", "UTC");
    // The C library keeps its own copy of the zone, so it has to read TZ again after the change.
    tzset();
  }
  void TearDown() override {
    // TZ goes back before tzset runs; in the other order the library would keep UTC for whatever
    // runs next in this process.
    tz_.reset();
    tzset();
    xdg_.reset();
    programData_.reset();
    fs::remove_all(root_);
  }

  static Clock fixedClock() {
    return [] { return kStart; };
  }
  fs::path runsDir() const { return root_ / "support" / "Corvane" / "diagnostic-runs"; }

  // Opened in binary mode and split at line feeds only, so a stray carriage return would stay in
  // the line and fail the comparison.
  static std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  static std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The lines a sequence of calls writes after the five header lines.
  template <typename Calls>
  std::vector<std::string> bodyLines(Calls calls) {
    RunLogger log = RunLogger::open("set", fixedClock());
    calls(log);
    // Closing comes before reading, because lines may still sit in the sink's buffer. The path can
    // still be read from a closed logger.
    log.close();
    auto lines = readLines(log.path());
    EXPECT_GE(lines.size(), 5u);
    lines.erase(lines.begin(), lines.begin() + 5);
    return lines;
  }

  fs::path root_;
  std::optional<ScopedEnv> xdg_, programData_, tz_;
};

// The slash and the space become underscores in the file name only; the set_id header line keeps
// the id as it was given.
TEST_F(RunLogTest, OpenNamesTheFileFromTheSanitisedIdAndWritesTheHeader) {
  RunLogger log = RunLogger::open("a/b c", fixedClock());
  EXPECT_EQ(log.path(), (runsDir() / ("a_b_c-" + kStartMs + ".log")).string());
  log.close();

  const std::string content = readAll(log.path());
  EXPECT_EQ(content.find('\r'), std::string::npos);
  const auto lines = readLines(log.path());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], kPrefix + "[INFO] \u2500\u2500 Corvane diagnostic log \u2500\u2500");
  EXPECT_EQ(lines[1], kPrefix + "[INFO] app_version=v1.27.3");
  // Only the start and the closing quote are compared, since the rest of the platform text depends
  // on the machine. Searching backwards from position 0 makes rfind a prefix test.
  EXPECT_EQ(lines[2].rfind(kPrefix + "[INFO] platform=\"linux ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[2].back(), '"');
  EXPECT_EQ(lines[3], kPrefix + "[INFO] set_id=a/b c");
  EXPECT_EQ(lines[4], kPrefix + "[INFO] started_at=" + kStartText);
}

TEST_F(RunLogTest, EmptySetIdGivesANameStartingWithTheHyphen) {
  RunLogger log = RunLogger::open("", fixedClock());
  EXPECT_EQ(fs::path(log.path()).filename().string(), "-" + kStartMs + ".log");
  log.close();
  EXPECT_EQ(readLines(log.path()).at(3), kPrefix + "[INFO] set_id=");
}

// Covers the text of each line kind, including what is left out: an optional field that was not
// given, or an empty error or stdout text, leaves no trace in the line.
TEST_F(RunLogTest, LevelsWriteTheirDocumentedText) {
  const std::string stderr500(500, 'e');
  const std::string stderr501(501, 'e');
  const auto lines = bodyLines([&](RunLogger& log) {
    log.info("plain \"message\" kept as is");
    log.phase("scan", {{"count", 3}, {"ok", true}, {"note", nullptr}, {"name", "a b"}});
    log.phase("empty");
    log.chunk("abc123", 4096, true);
    log.chunk("def456", 0, false);
    log.backend("put", "packs/p1.pack", 15);
    // The size is placed between the key and the duration, and the quotes inside the error text
    // are escaped.
    log.backend("get_range", "k", 7, {.sizeBytes = 1024, .error = "timed out \"x\""});
    log.backend("putStream", "k", 1, {.error = ""});
    log.cmd("cmd.exe", {"/c", "", "C:\\Program Files\\x y\\tool.exe"});
    // Exactly 500 units pass uncut, while the 501 units of the next call come out as 500 and an
    // ellipsis.
    log.cmd("wbadmin", {}, {.exitCode = 2, .durationMs = 30, .stdoutSnippet = "ok", .stderrText = stderr500});
    log.cmd("wbadmin", {}, {.stdoutSnippet = "", .stderrText = stderr501});
  });
  const std::vector<std::string> expected = {
      kPrefix + "[INFO] plain \"message\" kept as is",
      kPrefix + "[PHASE] scan count=3 ok=true note=null name=\"a b\"",
      kPrefix + "[PHASE] empty",
      kPrefix + "[CHUNK] hash=abc123 size=4096 deduped=true",
      kPrefix + "[CHUNK] hash=def456 size=0 deduped=false",
      kPrefix + "[BACKEND] op=put key=packs/p1.pack duration_ms=15",
      kPrefix + "[BACKEND] op=get_range key=k size=1024 duration_ms=7 error=\"timed out \\\"x\\\"\"",
      kPrefix + "[BACKEND] op=putStream key=k duration_ms=1",
      kPrefix + "[CMD] exec=cmd.exe args=[/c \"\" \"C:\\\\Program Files\\\\x y\\\\tool.exe\"]",
      kPrefix + "[CMD] exec=wbadmin args=[] exit=2 duration_ms=30 stdout=\"ok\" stderr=\"" + stderr500 + "\"",
      kPrefix + "[CMD] exec=wbadmin args=[] stderr=\"" + stderr500 + "\u2026\"",
  };
  EXPECT_EQ(lines, expected);
}

// The trace has four lines before its final line feed: two frames, one empty and one of spaces.
// Only the frames are written, each as an ERROR line of its own with two spaces before the text.
TEST_F(RunLogTest, ErrorWritesEachNonBlankStackLineIndented) {
  const auto lines = bodyLines([](RunLogger& log) {
    log.error("upload failed", "#0 put (backend.cpp:10)\n\n   \n#1 run (runner.cpp:20)\n");
    log.error("no trace");
  });
  const std::vector<std::string> expected = {
      kPrefix + "[ERROR] upload failed",
      kPrefix + "[ERROR]   #0 put (backend.cpp:10)",
      kPrefix + "[ERROR]   #1 run (runner.cpp:20)",
      kPrefix + "[ERROR] no trace",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(RunLogTest, WritesAfterCloseAndASecondCloseHaveNoEffect) {
  RunLogger log = RunLogger::open("s", fixedClock());
  log.info("before");
  log.close();
  const std::string afterClose = readAll(log.path());
  log.info("after");
  log.error("after", "trace");
  log.close();
  EXPECT_TRUE(log.isClosed());
  // The whole file is compared with its content after the first close, so a late line or a second
  // flush that added anything would show.
  EXPECT_EQ(readAll(log.path()), afterClose);
  EXPECT_EQ(readLines(log.path()).back(), kPrefix + "[INFO] before");
}

// The logger is moved and then destroyed without a close. The line must still reach the file,
// which also shows that the moved-from logger does not disturb the new owner.
TEST_F(RunLogTest, DestroyingAnOpenLoggerFlushesIt) {
  std::string path;
  {
    RunLogger log = RunLogger::open("s", fixedClock());
    log.info("last words");
    RunLogger moved = std::move(log);
    path = moved.path();
  }
  EXPECT_EQ(readLines(path).back(), kPrefix + "[INFO] last words");
}

TEST_F(RunLogTest, TwoLoggersInTheSameMillisecondAppendToOneFile) {
  RunLogger first = RunLogger::open("same", fixedClock());
  first.info("from first");
  first.close();
  RunLogger second = RunLogger::open("same", fixedClock());
  second.info("from second");
  second.close();
  ASSERT_EQ(first.path(), second.path());
  const auto lines = readLines(first.path());
  // Each logger writes five header lines and one message, so the second header starts at index 5 +
  // 1 = 6 and the second message is at index 11.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[5], kPrefix + "[INFO] from first");
  EXPECT_EQ(lines[11], kPrefix + "[INFO] from second");
}

TEST_F(RunLogTest, AFolderThatCannotBeMadeGivesADiscardingLogger) {
  // A regular file where the app-support folder should be: creating the
  // folder below it fails even for root.
  fs::create_directories(root_);
  std::ofstream(root_ / "blocker") << "x";
  // Hides the fixture's setting for this test only. It is destroyed before TearDown runs, so the
  // fixture still restores the original value.
  ScopedEnv xdg("XDG_DATA_HOME", (root_ / "blocker").c_str());

  testing::internal::CaptureStderr();
  RunLogger log = RunLogger::open("x/y", fixedClock());
  // One call of each kind, then two closes: the path is empty and all of them must pass without an
  // exception.
  log.info("ignored");
  log.phase("p", {{"k", 1}});
  log.error("e", "t");
  log.chunk("h", 1, false);
  log.backend("put", "k", 1);
  log.cmd("exe", {"a"});
  log.close();
  log.close();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(log.path(), "");
  EXPECT_NE(err.find("RunLogger.open failed for set x/y: "), std::string::npos) << err;
  // Only the failed open is reported; the discarded lines must not add a message each.
  EXPECT_EQ(err.find("write failed"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(root_ / "support"));
}

TEST_F(RunLogTest, NoApplicationSupportFolderGivesADiscardingLogger) {
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  // HOME is removed as well as XDG_DATA_HOME, so that neither variable can lead to a folder.
  ScopedEnv home("HOME", nullptr);
  testing::internal::CaptureStderr();
  RunLogger log = RunLogger::open("s", fixedClock());
  log.info("ignored");
  log.close();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.path(), "");
  EXPECT_NE(err.find("RunLogger.open failed for set s: "), std::string::npos) << err;
}

// A sink whose every operation fails, to show the logger only reports.
class FailingSink : public RunLogSink {
 public:
  void write(std::string_view) override { throw std::runtime_error("disk full"); }
  void flush() override { throw std::runtime_error("flush broke"); }
  void close() override { throw std::runtime_error("close broke"); }
};

TEST_F(RunLogTest, SinkFailuresArePrintedAndNeverRaised) {
  // Built through the constructor that takes a sink, so no file is opened and the path is a mere
  // label.
  RunLogger log(std::make_unique<FailingSink>(), "/somewhere.log", fixedClock());
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(log.info("hello"));
  EXPECT_NO_THROW(log.chunk("h", 1, true));
  // Both messages are expected below, so a failed flush must not keep close from being tried on
  // the sink.
  EXPECT_NO_THROW(log.close());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("RunLogger write failed (INFO): disk full\n  payload: hello\n"), std::string::npos) << err;
  EXPECT_NE(err.find("RunLogger write failed (CHUNK): disk full"), std::string::npos) << err;
  EXPECT_NE(err.find("RunLogger.close flush failed: flush broke"), std::string::npos) << err;
  EXPECT_NE(err.find("RunLogger.close failed: close broke"), std::string::npos) << err;
}

TEST_F(RunLogTest, EachLineCarriesTheTimeOfItsOwnWrite) {
  // The clock reads this variable by reference, so moving it forward changes the time of the next
  // line. The sum is 30.123456 + 1.5 - 0.000456 = 31.623 seconds. The header keeps the start time
  // because it was written before the change.
  SystemTime now = kStart;
  RunLogger log = RunLogger::open("s", [&now] { return now; });
  now += std::chrono::milliseconds(1500);  // microseconds zero: three fraction digits only
  now -= std::chrono::microseconds(456);
  log.info("later");
  log.close();
  const auto lines = readLines(log.path());
  EXPECT_EQ(lines.at(4), kPrefix + "[INFO] started_at=" + kStartText);
  EXPECT_EQ(lines.at(5), "2024-03-05T10:20:31.623 [INFO] later");
}

// The window and the command line keep the services' debug trails off their
// terminal: while a DebugLineRunLog lives, lines land in its own run log; after
// it, standard error has them again.
TEST_F(RunLogTest, DebugLinesGoToTheirRunLogWhileItLivesAndToStandardErrorAfter) {
  std::string path;
  testing::internal::CaptureStderr();
  {
    DebugLineRunLog trail("window");
    EXPECT_EQ(trail.path(), "");  // opened at the first line, not before
    writeDebugLine("[RESTORE-DEBUG] enumerated 2 manifest ref(s)");
    writeDebugLine("[REPORT-DEBUG] type=file success=true");
    path = trail.path();
  }
  // Captured after the trail is gone, so output from its destruction would count as a failure too.
  const std::string duringErr = testing::internal::GetCapturedStderr();
  EXPECT_EQ(duringErr, "");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).parent_path(), runsDir());
  EXPECT_EQ(fs::path(path).filename().string().rfind("window-", 0), 0u) << path;
  const std::vector<std::string> lines = readLines(path);
  ASSERT_GE(lines.size(), 2u);
  // The trail is given no fixed clock, so the last two lines are searched for their text and not
  // compared whole.
  EXPECT_NE(lines[lines.size() - 2].find("[INFO] [RESTORE-DEBUG] enumerated 2 manifest ref(s)"), std::string::npos);
  EXPECT_NE(lines.back().find("[INFO] [REPORT-DEBUG] type=file success=true"), std::string::npos);

  testing::internal::CaptureStderr();
  writeDebugLine("[RESTORE-DEBUG] after");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[RESTORE-DEBUG] after\n");
}

}  // namespace
}  // namespace corvane
