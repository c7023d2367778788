/*
 * Holds the decisions behind sign-up and device registration as functions without widgets or
 * network access. Sign-up input is reduced to the first reason that blocks it. A registration
 * reply is first turned into a RegistrationReply, from which the key functions and the error
 * message then work, so they never touch the JSON themselves.
 */
#include "ui/screens/login/account_rules.h"

#include <QtCore/QRegularExpression>

namespace corvane::ui {

bool looksLikeEmail(const QString& text) {
  static const QRegularExpression shape(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
  return shape.match(text).hasMatch();
}

// The order of the checks decides what is reported: an 11-character password with a wrong
// confirmation gives passwordLength.
SignUpBlock signUpBlock(const SignUpForm& form) {
  if (form.busy) return SignUpBlock::busy;
  if (!looksLikeEmail(form.email.trimmed())) return SignUpBlock::email;
  // size() counts UTF-16 units, so a character outside the basic plane counts as two.
  if (form.password.size() < 12) return SignUpBlock::passwordLength;
  if (form.confirmation != form.password) return SignUpBlock::confirmation;
  if (!form.agreedToTerms) return SignUpBlock::terms;
  if (!form.hasCaptchaToken) return SignUpBlock::captcha;
  return SignUpBlock::none;
}

// Blank input means no organization: "  " gives nullopt, " Lab " gives "Lab".
std::optional<std::string> organizationToSend(const QString& typed) {
  const QString trimmed = typed.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed.toStdString();
}

bool looksLikeUuid(const std::string& text) {
  static const QRegularExpression shape(
      QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"),
      QRegularExpression::CaseInsensitiveOption);
  // \n before the end would pass "$" in some engines; a UUID has exactly 36 characters.
  return text.size() == 36 && shape.match(QString::fromStdString(text)).hasMatch();
}

namespace {

// Keeps a value of the wrong type readable for the error message: the number 42 becomes "42".
std::optional<std::string> textOf(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

RegistrationReply readRegistrationReply(const Json& reply) {
  RegistrationReply out;
  // Must live as long as "fields", which may refer to it when the reply is not an object.
  const Json empty = Json::object();
  const Json& fields =
      reply.is_object() && reply.contains("data") && reply["data"].is_object() ? reply["data"]
                                                                               : (reply.is_object() ? reply : empty);
  for (auto it = fields.begin(); it != fields.end(); ++it) out.keys.push_back(it.key());
  // A present "device_id" wins even if it is null; "id" is consulted only when the key is absent.
  if (fields.contains("device_id")) out.deviceIdText = textOf(fields["device_id"]);
  else if (fields.contains("id")) out.deviceIdText = textOf(fields["id"]);
  // The raw text is kept either way, so an invalid id can still be quoted.
  if (out.deviceIdText && looksLikeUuid(*out.deviceIdText)) out.deviceId = out.deviceIdText;
  if (fields.contains("device_key") && fields["device_key"].is_string()) {
    out.deviceKey = fields["device_key"].get<std::string>();
  }
  // Only a JSON true counts; "true" as text or 1 gives false.
  out.reused = fields.contains("reused") && fields["reused"].is_boolean() && fields["reused"].get<bool>();
  return out;
}

// Prefers the key in the reply, then a non-empty stored one, and otherwise returns a fixed marker.
std::string autoRegistrationKey(const RegistrationReply& reply, const std::optional<std::string>& storedKey) {
  if (reply.deviceKey) return *reply.deviceKey;
  if (storedKey && !storedKey->empty()) return *storedKey;
  return "adopted";
}

// Without a key in the reply, a time of 1700000000000 gives "key-1700000000000".
std::string manualRegistrationKey(const RegistrationReply& reply, std::int64_t nowMs) {
  if (reply.deviceKey) return *reply.deviceKey;
  return "key-" + std::to_string(nowMs);
}

// For {"id": 42, "reused": true} it quotes "42" and lists both keys; a missing id is quoted as
// "null".
std::string invalidDeviceIdMessage(const RegistrationReply& reply) {
  std::string keys;
  for (const auto& k : reply.keys) keys += (keys.empty() ? "" : ", ") + k;
  return "register-device returned an invalid device_id: \"" + reply.deviceIdText.value_or("null") +
         "\". Response keys: " + keys;
}

}  // namespace corvane::ui
