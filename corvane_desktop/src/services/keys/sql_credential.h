#pragma once
// A SQL Server login kept in the credential vault. Immutable value; any
// thread. Its text form never contains the password.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/time_format.h"

namespace corvane {

using Json = nlohmann::ordered_json;

struct SqlCredential {
  std::string username;
  std::string password;
  SystemTime savedAt{};  // callers give the local time of the save
  std::optional<std::string> note;

  // "SqlCredential(username: <u>, savedAt: <t>, note: <note or null>, password: ***)"
  std::string toString() const;

  // {"username", "password", "saved_at" (ISO-8601 local time), "note" when set}
  Json toVaultJson() const;
  // Missing texts read as empty; a missing or unreadable "saved_at" reads as
  // now. A value of another kind under "username", "password" or "note" is a
  // FormatError (it fails the whole load).
  static SqlCredential fromVaultJson(const Json& json);

  bool operator==(const SqlCredential&) const = default;
};

}  // namespace corvane
