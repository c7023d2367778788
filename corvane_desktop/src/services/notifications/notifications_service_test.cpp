#include "services/notifications/notifications_service.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <streambuf>
#include <stdexcept>
#include <utility>
#include <vector>

namespace corvane {
namespace {

class RecordingSink : public NotificationSink {
 public:
  void show(const std::string& title, const std::string& body) override { shown.emplace_back(title, body); }
  std::vector<std::pair<std::string, std::string>> shown;
};

// Both write paths throw, so single characters and whole blocks fail alike.
class FailingBuf : public std::streambuf {
 protected:
  int_type overflow(int_type) override { throw std::runtime_error("disk gone"); }
  std::streamsize xsputn(const char*, std::streamsize) override { throw std::runtime_error("disk gone"); }
};

class ThrowingSink : public NotificationSink {
 public:
  void show(const std::string&, const std::string&) override { throw std::runtime_error("toast refused"); }
};

TEST(NotificationsService, ShowHandsTitleAndBodyToTheSink) {
  // The test keeps its own shared handle to read the recorded calls after the service has used the
  // sink.
  auto sink = std::make_shared<RecordingSink>();
  NotificationsService service(sink);
  service.show("Key rotation complete", "All sets use the new key.");
  ASSERT_EQ(sink->shown.size(), 1u);
  EXPECT_EQ(sink->shown[0].first, "Key rotation complete");
  EXPECT_EQ(sink->shown[0].second, "All sets use the new key.");
}

TEST(NotificationsService, ASinkFailureIsLoggedAndSwallowed) {
  NotificationsService service(std::make_shared<ThrowingSink>());
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(service.show("t", "b"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("NotificationsService: showing a notification failed: toast refused"), std::string::npos)
      << err;
}

TEST(NotificationsService, LogSinkWritesOneLineAndSurvivesABrokenStream) {
  std::ostringstream out;
  LogNotificationSink sink(out);
  sink.show("Key rotation halted", "Unlock to resume");
  EXPECT_EQ(out.str(), "Notification: Key rotation halted \u2014 Unlock to resume\n");

  // A stream whose buffer fails every write, once quietly and once raising.
  FailingBuf failing;
  // With the default exception mask the ostream catches the buffer's exception and only sets
  // badbit, so the sink meets the failure in its stream check.
  std::ostream quiet(&failing);
  LogNotificationSink quietSink(quiet);
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(quietSink.show("t", "b"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "NotificationsService: writing the notification line failed\n");
  EXPECT_TRUE(quiet.good()) << "a broken write must not leave the stream broken for the next one";

  std::ostream raising(&failing);
  // With badbit in the mask the buffer's exception is rethrown to the sink, which takes its catch
  // path instead.
  raising.exceptions(std::ios::badbit | std::ios::failbit);
  NotificationsService service(std::make_shared<LogNotificationSink>(raising));
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(service.show("t", "b"));
  // This is the sink's own message. Had the exception reached the service, the text would be
  // "showing a notification failed".
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "NotificationsService: writing the notification line failed\n");
}

TEST(NotificationsService, InstanceIsOneServiceWhoseSinkCanBeReplaced) {
  auto& service = NotificationsService::instance();
  EXPECT_EQ(&service, &NotificationsService::instance());
  auto sink = std::make_shared<RecordingSink>();
  // The instance is shared by the whole process, so the recording sink has to be taken out again
  // before the test ends.
  service.setSink(sink);
  service.show("a", "b");
  service.setSink(nullptr);  // back to the log sink for the rest of the process
  EXPECT_EQ(sink->shown.size(), 1u);
}

}  // namespace
}  // namespace corvane
