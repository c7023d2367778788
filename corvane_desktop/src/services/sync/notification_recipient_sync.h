#pragma once
// Synchronisation of the account's recipients of backup notification
// e-mails with this device's "notification_emails" setting.
//
// Several devices of one account (and the web portal) edit the one list of
// recipients, so a device sends only its own edits: the addresses added to
// or removed from its setting since its last synchronisation. The list it
// last synchronised is kept locally ("notification_emails_synced", with the
// account it belongs to); before the first synchronisation of an account the
// device adds its addresses and deletes nothing. An add or delete that fails
// stays an edit of this device and is tried again next time. Addresses that
// other devices or the portal add or delete are left as they are.
//
// `sync` is a blocking call for a worker thread. Two runs at once may send an
// edit twice; the backend answers a second add with 409 (counted as done) and
// a second delete finds nothing to delete.

#include <optional>
#include <string>
#include <vector>

#include "api/backup_api_client.h"
#include "services/database/local_db.h"

namespace corvane {

inline constexpr const char* kNotificationEmailsSyncedKey = "notification_emails_synced";

// Every address trimmed and lower-cased, kept only when it matches
// "^[^\s@]+@[^\s@]+\.[^\s@]+$"; duplicates once, in order of first appearance.
std::vector<std::string> normaliseNotificationEmails(const std::vector<std::string>& addresses);

struct RecipientSyncResult {
  std::vector<std::string> added;    // created at the backend
  std::vector<std::string> deleted;  // deleted at the backend
  std::vector<std::string> failed;   // adds or deletes that failed (tried again next time)
  std::optional<std::string> error;  // the listing failed; nothing was sent
};

class NotificationRecipientSync {
 public:
  NotificationRecipientSync(BackupApiClient& api, LocalDb& db);

  // Sends this device's edits of `localAddresses` (the setting's addresses,
  // normalised here) for the account `accountUserId`.
  RecipientSyncResult sync(const std::string& accountUserId, const std::vector<std::string>& localAddresses);

 private:
  // The addresses last synchronised for the account; nothing when this
  // device has not synchronised that account (or the stored text is unreadable).
  std::optional<std::vector<std::string>> lastSynced(const std::string& accountUserId);

  BackupApiClient& api_;
  LocalDb& db_;
};

}  // namespace corvane
