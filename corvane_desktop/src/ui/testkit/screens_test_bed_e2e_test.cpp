// The screens' test bed itself: the real state finds what each simulated
// host offers, and the notifications of a real backup reach the record.
#include <gtest/gtest.h>

#include "ui/testkit/sim_host_layers.h"

namespace corvane::ui::testing {
namespace {

using OnHyperV = ScreensOnSim<HvSimLayer>;
using OnServer = ScreensOnSim<SrvSimLayer>;

TEST_F(OnHyperV, TheStateFindsHyperVAndItsMachines) {
  // The machine is added before the app starts, so detection finds it already there.
  sim().addVm("Web01");
  startApp();
  bool detected = false;
  appState().detectServerCapabilities([&] { detected = true; });
  // Detection reports through a callback, so the event loop is pumped until the flag is set;
  // reading the status earlier could see the old value.
  ASSERT_TRUE(pumpUntil([&] { return detected; }, std::chrono::seconds(60)));
  EXPECT_EQ(appState().hypervStatus(), HypervStatus::available);
  ASSERT_EQ(appState().hypervVMs().size(), 1u);
  EXPECT_EQ(appState().hypervVMs()[0].name, "Web01");
}

TEST_F(OnServer, TheStateFindsSqlServer) {
  startApp();
  bool detected = false;
  appState().detectServerCapabilities([&] { detected = true; });
  ASSERT_TRUE(pumpUntil([&] { return detected; }, std::chrono::seconds(60)));
  EXPECT_EQ(appState().sqlServerStatus(), SqlServerStatus::available);
}

TEST_F(ScreensTest, ABackupOfTheBedIsRecordedAndNotified) {
  startApp();
  const auto source = writeSource("bed", {{"a.txt", "alpha"}});
  // backUp() returns only after the run has ended, so the notifications and both destinations can
  // be checked at once.
  ASSERT_TRUE(backUp(fileSet("1700000000100", "Bed", source, {localDestination("bed"), s3Destination()})));
  const auto shown = notificationsShown();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front().title, "Backup Started");
  // Index 1 is the S3 destination, the second in the list above, so the file is read back from the
  // peer and not from the local folder.
  EXPECT_EQ(restoreDiffers(*db_.getBackupSet("1700000000100"), 1, source), "");
}

}  // namespace
}  // namespace corvane::ui::testing
