// The Reports pages' calls to the account backend: backup reports (list,
// one, resend) and the company usage report (read, send). Each runs on a
// worker over the client current at the call and answers on the loop.
#include "common/errors.h"
#include "services/app_state/app_state.h"
#include "services/app_state/app_state_log.h"

namespace corvane {

void AppState::callApi(std::function<Json(BackupApiClient&)> call, JsonReply done) {
  assertOnLoop();
  // The client is held for the call: a new initialize meanwhile does not free it.
  auto api = api_;
  auto reply = std::make_shared<Json>();
  auto error = std::make_shared<std::exception_ptr>();
  inBackground(
      [api, call = std::move(call), reply, error] {
        try {
          if (!api) throw StateError("the account backend is not configured");
          *reply = call(*api);
        } catch (...) {
          *error = std::current_exception();
        }
      },
      [reply, error, done = std::move(done)] {
        if (done) done(*error, *reply);
      });
}

void AppState::listReports(int limit, JsonReply done) {
  callApi([limit](BackupApiClient& api) { return api.listReports(limit); }, std::move(done));
}

void AppState::getReport(const std::string& reportId, JsonReply done) {
  callApi([reportId](BackupApiClient& api) { return api.getReport(reportId).value_or(Json()); }, std::move(done));
}

void AppState::resendBackupReport(const std::string& reportId, const std::vector<std::string>& recipients,
                                  JsonReply done) {
  callApi([reportId, recipients](BackupApiClient& api) { return api.resendBackupReport(reportId, recipients); },
          std::move(done));
}

void AppState::getUsageReport(const std::string& period, const std::string& start, JsonReply done) {
  callApi([period, start](BackupApiClient& api) { return api.getUsageReport(period, start); }, std::move(done));
}

void AppState::sendUsageReport(const std::string& period, const std::vector<std::string>& recipients,
                               const std::string& periodStart, JsonReply done) {
  callApi([period, recipients, periodStart](
              BackupApiClient& api) { return api.sendUsageReport(period, recipients, periodStart); },
          std::move(done));
}

}  // namespace corvane
