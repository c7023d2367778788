/*
 * Works out a device's edits by comparing three lists: the normalised local addresses, the list
 * stored after the previous run, and the rows the backend has now. An address that is local but
 * not stored is an add, and one that is stored but no longer local is a delete. The backend's rows
 * then show which of these still need a request. The list stored at the end leaves out failed adds
 * and keeps failed deletes, so the next comparison finds the same edits again.
 */
#include "services/sync/notification_recipient_sync.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <set>

#include "common/visible_text.h"

namespace corvane {

namespace {

// Takes an unsigned char because std::isspace is undefined for negative values, which a plain char
// can hold for non-ASCII bytes.
bool isBlank(unsigned char c) { return std::isspace(c) != 0; }

// "^[^\s@]+@[^\s@]+\.[^\s@]+$": one "@" with text around it, and a dot with
// text on both sides somewhere after it, no blanks anywhere.
bool looksLikeAddress(const std::string& a) {
  if (std::any_of(a.begin(), a.end(), [](char c) { return isBlank(static_cast<unsigned char>(c)); })) return false;
  auto at = a.find('@');
  if (at == std::string::npos || at == 0 || a.find('@', at + 1) != std::string::npos) return false;
  const std::string domain = a.substr(at + 1);
  // Skips the first and last character, so "b.c" passes while ".c" and "b." fail. Writing i + 1 <
  // size, not i < size - 1, keeps an empty domain from wrapping round to a huge bound.
  for (std::size_t i = 1; i + 1 < domain.size(); ++i)
    if (domain[i] == '.') return true;
  return false;
}

// Compares exactly, so both sides must already be in lower case.
bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::vector<std::string> normaliseNotificationEmails(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  for (const auto& raw : addresses) {
    // b and e close in on the text between the blanks. An all-blank entry becomes empty and is
    // then rejected for having no "@".
    std::size_t b = 0, e = raw.size();
    while (b < e && isBlank(static_cast<unsigned char>(raw[b]))) ++b;
    while (e > b && isBlank(static_cast<unsigned char>(raw[e - 1]))) --e;
    std::string a = raw.substr(b, e - b);
    std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (looksLikeAddress(a) && !contains(out, a)) out.push_back(std::move(a));
  }
  return out;
}

NotificationRecipientSync::NotificationRecipientSync(BackupApiClient& api, LocalDb& db) : api_(api), db_(db) {}

std::optional<std::vector<std::string>> NotificationRecipientSync::lastSynced(const std::string& accountUserId) {
  auto text = db_.getSetting(kNotificationEmailsSyncedKey);
  if (!text) return std::nullopt;
  // With false as the third argument, malformed text gives a discarded value instead of an
  // exception.
  Json stored = Json::parse(*text, nullptr, false);
  // The object check must come before value(), which throws on other types. A missing account
  // reads as null and matches no user id, so another account's list never leads to deletes in this
  // one.
  if (stored.is_discarded() || !stored.is_object() || stored.value("account", Json()) != accountUserId)
    return std::nullopt;
  auto emails = stored.find("emails");
  if (emails == stored.end() || !emails->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *emails)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

RecipientSyncResult NotificationRecipientSync::sync(const std::string& accountUserId,
                                                    const std::vector<std::string>& localAddresses) {
  RecipientSyncResult result;
  const std::vector<std::string> local = normaliseNotificationEmails(localAddresses);
  const std::optional<std::vector<std::string>> before = lastSynced(accountUserId);

  Json remoteRows;
  try {
    // Fetched before any edit is sent. On failure the method returns without touching the stored
    // list, so all edits remain pending.
    remoteRows = api_.listNotificationEmails();
  } catch (const std::exception& e) {
    std::cerr << "AppState: listNotificationEmails failed: " << oneLineText(e.what()) << std::endl;
    result.error = e.what();
    return result;
  }
  std::vector<std::pair<std::string, std::string>> remote;  // lower-cased address, id
  for (const auto& row : remoteRows) {
    auto email = readOptionalText(row, "email");
    // A string id is taken without quotes, which dump() would add; a numeric id such as 42 becomes
    // "42".
    auto id = row.contains("id") && !row["id"].is_null()
                  ? std::optional<std::string>(row["id"].is_string() ? row["id"].get<std::string>() : row["id"].dump())
                  : std::nullopt;
    if (!email || !id) continue;
    std::string lower = *email;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    remote.emplace_back(std::move(lower), *id);
  }
  auto remoteId = [&](const std::string& a) -> std::optional<std::string> {
    for (const auto& [email, id] : remote)
      if (email == a) return id;
    return std::nullopt;
  };

  // What the stored list will say this device has synchronised: the local
  // list, less adds that failed, plus deletes that failed.
  std::vector<std::string> synced;
  for (const auto& a : local) {
    // With a and b local and b and c stored, b needs no request, a is created unless the backend
    // lists it, and c is deleted if it is still listed.
    if (before && contains(*before, a)) {
      synced.push_back(a);  // synchronised earlier; a deletion elsewhere stands
      continue;
    }
    // Already at the backend, so it counts as synchronised but is not reported as added.
    if (remoteId(a)) {
      synced.push_back(a);
      continue;
    }
    try {
      api_.createNotificationEmail(a);
      result.added.push_back(a);
      synced.push_back(a);
    } catch (const std::exception& e) {
      std::cerr << "AppState: failed to add " << oneLineText(a) << ": " << oneLineText(e.what()) << std::endl;
      result.failed.push_back(a);
    }
  }
  if (before) {
    for (const auto& a : *before) {
      if (contains(local, a)) continue;
      auto id = remoteId(a);
      if (!id) continue;  // gone already
      try {
        api_.deleteNotificationEmail(*id);
        result.deleted.push_back(a);
      } catch (const std::exception& e) {
        std::cerr << "AppState: failed to delete " << oneLineText(a) << ": " << oneLineText(e.what()) << std::endl;
        result.failed.push_back(a);
        // Kept in the stored list though no longer local, which makes the next run see it as a
        // delete again.
        synced.push_back(a);
      }
    }
  }
  // Written even after partial failures, and it replaces the record of whichever account was
  // stored before.
  db_.saveSetting(kNotificationEmailsSyncedKey, Json{{"account", accountUserId}, {"emails", synced}}.dump());
  return result;
}

}  // namespace corvane
