#include "cli/send_outcome.h"

#include "common/visible_text.h"

namespace corvane {

namespace {

std::string textOf(const Json& map, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = map.find(key);
    if (it != map.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

}  // namespace

SendOutcome readSendOutcome(const Json& data) {
  SendOutcome outcome;
  if (!data.is_object()) return outcome;
  if (auto sent = data.find("recipients"); sent != data.end() && sent->is_array()) outcome.sent = sent->size();
  auto failures = data.find("failures");
  if (failures == data.end() || !failures->is_array()) return outcome;
  for (const Json& f : *failures) {
    SendFailure failure;
    if (f.is_string()) {
      failure.address = f.get<std::string>();
    } else if (f.is_object()) {
      failure.address = textOf(f, {"email", "address", "recipient"});
      failure.reason = textOf(f, {"error", "reason", "message"});
    }
    outcome.failures.push_back(std::move(failure));
  }
  return outcome;
}

void printSendFailures(std::ostream& out, const SendOutcome& outcome) {
  for (const SendFailure& f : outcome.failures) {
    out << "  ✗ " << (f.address.empty() ? "(an address the server did not name)" : visibleText(f.address, LineFeeds::escape))
        << ": " << (f.reason.empty() ? "no reason given" : shownServerText(f.reason, 300)) << '\n';
  }
}

Json sendFailuresJson(const SendOutcome& outcome) {
  Json list = Json::array();
  for (const SendFailure& f : outcome.failures) list.push_back({{"email", f.address}, {"error", f.reason}});
  return list;
}

}  // namespace corvane
