#pragma once
// Fakes of the window's small seams for tests: the URL opener and the
// clipboard record what they were given; the background-task control answers
// what the test set and counts each request (called on the manual executor,
// so on the test's thread). GUI thread.
#include <QtCore/QStringList>

#include <string>
#include <vector>

#include "ui/platform/clipboard.h"
#include "ui/platform/service_control.h"
#include "ui/platform/url_opener.h"

namespace corvane::ui::testing {

struct FakeUrlOpener : UrlOpener {
  std::vector<std::string> opened;
  void open(const std::string& url) override { opened.push_back(url); }
};

struct FakeClipboard : Clipboard {
  QStringList texts;
  void setText(const QString& text) override { texts << text; }
};

struct FakeServiceControl : ServiceControl {
  ServiceStatus current{.installed = false, .state = "not_installed", .message = std::nullopt};
  ServiceResult installResult = ServiceResult::ok("Background service installed");
  ServiceResult otherResult = ServiceResult::ok("Done");
  int statusCalls = 0, installs = 0, uninstalls = 0, starts = 0, stops = 0;

  ServiceStatus status() override {
    ++statusCalls;
    return current;
  }
  ServiceResult requestElevatedInstall() override {
    ++installs;
    if (installResult.success) current = ServiceStatus{.installed = true, .state = "running", .message = std::nullopt};
    return installResult;
  }
  ServiceResult requestElevatedUninstall() override {
    ++uninstalls;
    return otherResult;
  }
  ServiceResult requestElevatedStart() override {
    ++starts;
    return otherResult;
  }
  ServiceResult requestElevatedStop() override {
    ++stops;
    return otherResult;
  }
};

}  // namespace corvane::ui::testing
