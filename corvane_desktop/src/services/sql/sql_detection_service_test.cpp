// SQL Server detection never raises: failures of sc.exe give no instances.

#include "services/sql/sql_detection_service.h"

#include <gtest/gtest.h>

#include "services/host/scripted_process_runner.h"
#include "winhost/windows_tools.h"

namespace corvane {
namespace {

TEST(SqlDetectionService, ListsFromScAndTurnsFailuresIntoNotDetected) {
  ScriptedProcessRunner fake;
  // Each answer carries a count of 1, so the calls below meet success, exit code 1060 and a failed
  // start in turn.
  fake.answer(programIs(windows_tools::kSc),
              ProcessResult::exited(0, "SERVICE_NAME: MSSQLSERVER\r\n        STATE              : 4  RUNNING\r\n"), 1);
  fake.answer(programIs(windows_tools::kSc), ProcessResult::exited(1060, "", "FAILED"), 1);
  fake.answer(programIs(windows_tools::kSc), ProcessResult::notStarted("missing"), 1);
  // A fixed host name makes the default instance's connection target predictable: the bare host,
  // with no instance suffix.
  SqlDetectionService service(fake, [] { return std::string("SRV01"); });
  const auto first = service.listInstances();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].connectionTarget, "SRV01");
  // detect() lists anew on each call, so this one meets exit code 1060 and the next one the tool
  // that did not start.
  EXPECT_EQ(service.detect(), SqlServerStatus::notDetected);
  EXPECT_EQ(service.detect(), SqlServerStatus::notDetected);
  EXPECT_EQ(fake.calls()[0].args, (std::vector<std::string>{"query", "state=", "all", "type=", "service"}));
}

}  // namespace
}  // namespace corvane
