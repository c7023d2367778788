/*
 * Turns a server's answer to a send into a count and a list of failures, and writes that list as
 * text or JSON. readSendOutcome fills the outcome from the reply's data; compareWithAsked then
 * adds to the same outcome what the answer left out, so it has to run second and before printing.
 * Unexpected JSON shapes are tolerated, not raised.
 */
#include "cli/send_outcome.h"

#include <cctype>
#include <optional>
#include <set>

#include "common/visible_text.h"

namespace corvane {

namespace {

// The first key holding a string wins, even an empty one; values of other types are passed over.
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
    // An entry that is neither text nor an object is still added, with both fields empty, so a
    // failure is not lost from the count.
    outcome.failures.push_back(std::move(failure));
  }
  return outcome;
}

namespace {

std::string lowered(std::string s) {
  // std::tolower is undefined for negative values, which a plain char above 127 can be, hence the
  // cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The error a reply carries: its text, a message inside it, or its JSON.
std::optional<std::string> carriedError(const Json& map) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find("error");
  // null and false mean no error; true does not, and is reported as the text "true".
  if (it == map.end() || it->is_null() || (it->is_boolean() && !it->get<bool>())) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    const std::string message = textOf(*it, {"message", "error"});
    if (!message.empty()) return message;
  }
  return it->dump();
}

}  // namespace

void compareWithAsked(SendOutcome& outcome, const Json& reply, const Json& data, const std::vector<std::string>& asked) {
  // At most one carried error is added, the reply's own before the one in its data.
  if (auto error = carriedError(reply)) {
    outcome.failures.push_back({"", *error});
  } else if (auto inData = carriedError(data)) {
    outcome.failures.push_back({"", *inData});
  }
  std::set<std::string> named;
  if (auto sent = data.is_object() ? data.find("recipients") : data.end(); data.is_object() && sent != data.end() && sent->is_array()) {
    for (const Json& r : *sent) {
      if (r.is_string()) named.insert(lowered(r.get<std::string>()));
      else if (r.is_object()) named.insert(lowered(textOf(r, {"email", "address", "recipient"})));
    }
  }
  // Addresses already listed as failed count as named, so they are not reported a second time
  // below.
  for (const SendFailure& f : outcome.failures) named.insert(lowered(f.address));
  for (const std::string& address : asked) {
    if (named.count(lowered(address))) continue;
    outcome.failures.push_back({address, "not named among the recipients in the server's answer"});
  }
}

void printSendFailures(std::ostream& out, const SendOutcome& outcome) {
  for (const SendFailure& f : outcome.failures) {
    out << "  ✗ " << (f.address.empty() ? "(an address the server did not name)" : oneLineText(f.address)) << ": "
        << (f.reason.empty() ? "no reason given" : shownServerText(f.reason, 300)) << '\n';
  }
}

Json sendFailuresJson(const SendOutcome& outcome) {
  Json list = Json::array();
  for (const SendFailure& f : outcome.failures) list.push_back({{"email", f.address}, {"error", f.reason}});
  return list;
}

}  // namespace corvane
