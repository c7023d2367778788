/*
 * Turns address lists into the recipients of a send, and backend answers into the message shown
 * afterwards. The merged entries seed a RecipientPicker, which ticks and typed addresses then
 * change, and recipients() flattens its two lists anew on each call. Both lists hold lower-cased
 * addresses, so a difference in letter case alone does not make a second recipient. The outcome
 * functions work apart from the picker and need only the answer and the number of addresses asked
 * for.
 */
#include "ui/screens/reports/send_recipients.h"

#include <QtCore/QRegularExpression>

#include <algorithm>
#include <set>

#include "ui/screens/reports/report_json.h"

namespace corvane::ui {

namespace {

QString normal(const QString& address) { return address.trimmed().toLower(); }

bool contains(const std::vector<QString>& list, const QString& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

SendOutcome outcome(const Json& lists, std::size_t asked, const QString& success) {
  const std::size_t sent = listAt(lists, "recipients").size();
  const std::size_t failed = listAt(lists, "failures").size();
  // The failures list alone picks between success and warning. With 2 recipients, 1 failure and 3
  // asked, the text is "Sent to 2 of 3; 1 failed".
  if (failed == 0) return {success.arg(sent), MessageKind::success};
  return {QStringLiteral("Sent to %1 of %2; %3 failed").arg(sent).arg(asked).arg(failed), MessageKind::warning};
}

}  // namespace

std::vector<NotificationEntry> mergeNotificationEmails(const Json& backend, const std::vector<std::string>& local) {
  std::vector<NotificationEntry> out;
  std::set<QString> seen;
  if (backend.is_array()) {
    for (const Json& entry : backend) {
      const QString email = textAt(entry, "email");
      const QString key = normal(email);
      if (key.isEmpty()) continue;
      seen.insert(key);
      // Only an explicit boolean false disables an entry. A missing field, or one of another type,
      // leaves it enabled.
      const bool enabled = !(entry.is_object() && entry.contains("enabled") && entry["enabled"].is_boolean() &&
                             !entry["enabled"].get<bool>());
      out.push_back({email, enabled});
    }
  }
  for (const std::string& address : local) {
    const QString key = normal(QString::fromStdString(address));
    if (key.isEmpty() || seen.count(key)) continue;
    seen.insert(key);
    out.push_back({key, true});
  }
  return out;
}

bool isValidEmail(const QString& address) {
  static const QRegularExpression pattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
  return pattern.match(address).hasMatch();
}

RecipientPicker::RecipientPicker(const std::vector<NotificationEntry>& entries) {
  for (const auto& entry : entries) {
    const QString key = entry.email.toLower();
    // The merged list can hold a backend address twice. One enabled entry is enough to tick it,
    // and the check keeps it from being stored twice.
    if (entry.enabled && !contains(selection_, key)) selection_.push_back(key);
  }
}

RecipientPicker::AddResult RecipientPicker::add(const QString& text) {
  const QString address = normal(text);
  if (address.isEmpty()) return AddResult::ignored;
  if (!isValidEmail(address)) {
    error_ = QStringLiteral("Enter a valid email");
    return AddResult::invalid;
  }
  // An address that is listed but not ticked is in neither list, so it can still be typed in. If
  // it is ticked later, recipients() drops the repeat.
  if (contains(additional_, address) || contains(selection_, address)) {
    error_ = QStringLiteral("Already in the list");
    return AddResult::duplicate;
  }
  additional_.push_back(address);
  error_.clear();
  return AddResult::added;
}

void RecipientPicker::removeAdditional(const QString& address) {
  additional_.erase(std::remove(additional_.begin(), additional_.end(), address), additional_.end());
}

void RecipientPicker::flip(const QString& email) { setTicked(email, !ticked(email)); }

void RecipientPicker::setTicked(const QString& email, bool on) {
  const QString key = email.toLower();
  const bool now = ticked(key);
  // Ticking an address that is already ticked changes nothing, so it keeps its place in the order.
  if (on && !now) selection_.push_back(key);
  if (!on && now) selection_.erase(std::remove(selection_.begin(), selection_.end(), key), selection_.end());
}

bool RecipientPicker::ticked(const QString& email) const { return contains(selection_, email.toLower()); }

std::vector<QString> RecipientPicker::recipients() const {
  std::vector<QString> out;
  // With b, a ticked and c, a typed in, the result is b, a, c.
  for (const auto* list : {&selection_, &additional_}) {
    for (const QString& address : *list) {
      if (!contains(out, address)) out.push_back(address);
    }
  }
  return out;
}

QString RecipientPicker::footerText() const {
  const std::size_t n = recipients().size();
  if (n == 0) return QStringLiteral("Select at least one recipient");
  return QStringLiteral("Will send to %1 recipient%2").arg(n).arg(n == 1 ? "" : "s");
}

SendOutcome reportSendOutcome(const Json& response, std::size_t asked) {
  // Static so that data can refer to it after the conditional. Both branches are existing objects,
  // so the response's data is not copied.
  static const Json empty = Json::object();
  const Json& data = response.is_object() && response.contains("data") && response["data"].is_object()
                         ? response["data"]
                         : empty;
  return outcome(data, asked, QStringLiteral("Report sent to %1 recipient(s)"));
}

SendOutcome usageSendOutcome(const Json& result, std::size_t asked) {
  const std::size_t sent = listAt(result, "recipients").size();
  // The plural is settled before outcome() fills in %1: 1 gives "recipient", while 0 and 2 give
  // "recipients".
  return outcome(result, asked, QStringLiteral("Usage report sent to %1 recipient") + (sent == 1 ? "" : "s"));
}

SendOutcome sendFailure(const QString& errorText) { return {QStringLiteral("Failed: ") + errorText, MessageKind::error}; }

}  // namespace corvane::ui
