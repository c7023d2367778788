/*
 * Checks that lines appended by several threads to one notifications file stay whole, and that the
 * environment variable decides whether there is a file sink.
 */
#include "services/notifications/recording_notification_sink.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

namespace corvane {
namespace {

TEST(FileNotificationSink, LinesFromSeveralWritersAreWholeAndChosenByTheEnvironment) {
  // The process id in the name keeps test processes that run side by side off each other's file.
  const auto path = std::filesystem::temp_directory_path() / ("corvane-toasts-" + std::to_string(::getpid()) + ".jsonl");
  std::filesystem::remove(path);
  ::setenv("CORVANE_NOTIFICATIONS_FILE", path.c_str(), 1);
  auto sink = sinkFromEnvironment();
  ASSERT_NE(sink, nullptr);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      // The quotes and the newline would break a line written unescaped; 4 threads of 25 make the
      // 100 expected below.
      for (int i = 0; i < 25; ++i) sink->show("T" + std::to_string(t), "body \"quoted\"\n" + std::to_string(i));
    });
  for (auto& w : writers) w.join();
  const auto lines = FileNotificationSink::read(path.string());
  EXPECT_EQ(lines.size(), 100u);
  for (const auto& l : lines) EXPECT_EQ(l.body.rfind("body \"quoted\"\n", 0), 0u);
  ::unsetenv("CORVANE_NOTIFICATIONS_FILE");
  EXPECT_EQ(sinkFromEnvironment(), nullptr);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace corvane
