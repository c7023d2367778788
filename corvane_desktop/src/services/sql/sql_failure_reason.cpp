/*
 * Reduces sqlcmd's error text to one readable reason. The text loses its exit prefix and is split
 * into trimmed, non-empty lines, which then pass a fixed order of tests: login timeout, client
 * error line, text under server message headers, and last all lines joined. The first test that
 * matches decides, so a client error wins over server messages in the same text.
 */
#include "services/sql/sql_failure_reason.h"

#include <optional>
#include <vector>

namespace corvane {

namespace {

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Trimming also takes the \r off CRLF line ends, and blank lines are dropped, so a text of nothing
// but line ends gives an empty list.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!line.empty()) out.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The number of a "Msg <n>, Level ..." header line, or nothing.
std::optional<int> messageNumber(const std::string& line) {
  if (line.rfind("Msg ", 0) != 0) return std::nullopt;
  const std::size_t comma = line.find(',');
  if (comma == std::string::npos || line.find("Level ", comma) == std::string::npos) return std::nullopt;
  try {
    std::size_t used = 0;
    const int n = std::stoi(line.substr(4, comma - 4), &used);
    // stoi stops at the first character that is not a digit: "Msg 94x, Level 1" would read as 94
    // with 2 of 3 characters used, so it is refused as a header.
    if (used != comma - 4) return std::nullopt;
    return n;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string withoutFinalPoint(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

std::string sqlServerReason(const std::string& sqlcmdError) {
  std::string body = sqlcmdError;
  if (body.rfind("sqlcmd exit=", 0) == 0) {
    const std::size_t colon = body.find(": ");
    body = colon == std::string::npos ? std::string() : body.substr(colon + 2);
  }
  const std::vector<std::string> lines = linesOf(body);
  if (lines.empty()) return "sqlcmd failed";

  // The client could not talk to the server at all.
  for (const std::string& line : lines) {
    if (line.find("Login timeout expired") != std::string::npos) return "Login timeout expired";
  }
  for (const std::string& line : lines) {
    if (line.rfind("Sqlcmd: Error:", 0) != 0) continue;
    // The last " : " ends the driver's name; without one, the message starts after the 14
    // characters of "Sqlcmd: Error:".
    const std::size_t driver = line.rfind(" : ");
    return withoutFinalPoint(trim(driver == std::string::npos ? line.substr(14) : line.substr(driver + 3)));
  }

  // The server's messages: the text under each header, up to the next one.
  struct Message {
    int number;
    std::string text;
  };
  std::vector<Message> messages;
  for (const std::string& line : lines) {
    // Text before the first header belongs to no message and is passed over here.
    if (const std::optional<int> n = messageNumber(line)) {
      messages.push_back(Message{*n, ""});
    } else if (!messages.empty()) {
      Message& m = messages.back();
      m.text += (m.text.empty() ? "" : " ") + line;
    }
  }
  for (const Message& m : messages) {
    if (m.number != 3013 && !m.text.empty()) return m.text;
  }
  // Reached when no message other than 3013 has text, so 3013 may now answer.
  for (const Message& m : messages) {
    if (!m.text.empty()) return m.text;
  }
  std::string joined;
  for (const std::string& line : lines) joined += (joined.empty() ? "" : " ") + line;
  return joined;
}

}  // namespace corvane
