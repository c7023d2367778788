#pragma once
// The recipients of the two send dialogs, without widgets: the merged
// notification list (the backend's entries first, then local addresses it
// does not already hold, compared lower-cased and trimmed), the ticked
// notification addresses in the order ticked, the addresses typed in, and
// the recipient list they give. Only enabled entries start ticked: a report
// never goes to an address an administrator switched off unless the user
// ticks it by hand. The recipient list holds each address once, at its
// first place, even when a ticked address was also typed in. Also the
// outcome messages of both send flows. Pure; any thread.
#include <QtCore/QString>

#include <string>
#include <vector>

#include "models/json_reading.h"
#include "ui/screens/reports/report_rules.h"

namespace corvane::ui {

struct NotificationEntry {
  QString email;  // as received
  bool enabled = true;
};

// Backend entries whose trimmed, lower-cased address is not empty, in order
// (twice when listed twice), then each local address not yet seen as
// {address, enabled}.
std::vector<NotificationEntry> mergeNotificationEmails(const Json& backend, const std::vector<std::string>& local);
// "^[^\s@]+@[^\s@]+\.[^\s@]+$".
bool isValidEmail(const QString& address);

class RecipientPicker {
 public:
  explicit RecipientPicker(const std::vector<NotificationEntry>& entries);

  enum class AddResult { ignored, invalid, duplicate, added };
  // Trims and lower-cases the text; sets or keeps the error text; clears it
  // only when an address is added.
  AddResult add(const QString& text);
  void removeAdditional(const QString& address);
  // A click on a row: removes the address when ticked, else ticks it at the end.
  void flip(const QString& email);
  void setTicked(const QString& email, bool ticked);
  bool ticked(const QString& email) const;

  const std::vector<QString>& selection() const { return selection_; }
  const std::vector<QString>& additional() const { return additional_; }
  const QString& error() const { return error_; }
  // The selection in its order, then the typed addresses; each address once.
  std::vector<QString> recipients() const;
  // "Will send to <n> recipient<s>" or "Select at least one recipient".
  QString footerText() const;

 private:
  std::vector<QString> selection_;
  std::vector<QString> additional_;
  QString error_;
};

// The backup-report flow: green "Report sent to <n> recipient(s)" or amber
// "Sent to <n> of <m>; <f> failed", from the response's data.
SendOutcome reportSendOutcome(const Json& response, std::size_t asked);
// The usage flow: green "Usage report sent to <n> recipient<s>" or amber
// "Sent to <n> of <m>; <f> failed", from the returned map.
SendOutcome usageSendOutcome(const Json& result, std::size_t asked);
// Red "Failed: <error text>".
SendOutcome sendFailure(const QString& errorText);

}  // namespace corvane::ui
