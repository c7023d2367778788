// Notifications as the tray's balloons, handed over from a worker thread,
// and to the fallback sink while no icon exists.
#include "ui/platform/tray_notification_sink.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

#include <thread>

#include "services/notifications/recording_notification_sink.h"
#include "ui/testkit/fake_tray_host.h"

namespace corvane::ui {
namespace {

TEST(TrayNotificationSinkTest, BalloonWhileTheIconExistsElseTheFallback) {
  testing::FakeTrayHost host;
  QObject context;
  auto fallback = std::make_shared<RecordingNotificationSink>();
  TrayNotificationSink sink(host, &context, fallback);

  // No icon yet: the fallback hears it, on the GUI thread.
  std::thread([&] { sink.show("Backup Started", "Backup set: Docs"); }).join();
  EXPECT_TRUE(fallback->shown().empty());  // posted, not run on the worker
  QCoreApplication::processEvents();
  ASSERT_EQ(fallback->shown().size(), 1u);

  ASSERT_TRUE(host.create(QIcon(), QStringLiteral("Corvane — Idle")));
  std::thread([&] { sink.show("Backup Completed", "R&D: 3 files uploaded"); }).join();
  QCoreApplication::processEvents();
  EXPECT_EQ(host.messages, QStringList({QStringLiteral("Backup Completed | R&D: 3 files uploaded")}));
  EXPECT_EQ(fallback->shown().size(), 1u);
}

TEST(TrayNotificationSinkTest, AfterTheWindowWentEverythingGoesToTheFallback) {
  testing::FakeTrayHost host;
  auto fallback = std::make_shared<RecordingNotificationSink>();
  auto context = std::make_unique<QObject>();
  TrayNotificationSink sink(host, context.get(), fallback);
  context.reset();
  sink.show("Key rotation complete", "All backups re-encrypted");
  ASSERT_EQ(fallback->shown().size(), 1u);
  EXPECT_EQ(fallback->shown()[0].title, "Key rotation complete");
}

}  // namespace
}  // namespace corvane::ui
