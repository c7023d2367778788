#pragma once
// The rules of the account pages that a test can read without a widget:
// the e-mail shape and the order of the sign-up checks, the device id's
// form, the reading of a device-registration reply and the key each
// registration path stores, and the texts the pages show. Pure; any thread.
#include <QtCore/QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json_reading.h"

namespace corvane::ui {

// The running version, and as sent to the backend (without its "v").
inline constexpr const char* kAppVersion = "v1.27.3";
inline constexpr const char* kAgentVersion = "1.27.3";

// "^[^\s@]+@[^\s@]+\.[^\s@]+$", case-sensitive.
bool looksLikeEmail(const QString& text);

// What the sign-up form holds, as canSubmit reads it.
struct SignUpForm {
  bool busy = false;
  QString email;  // as typed; trimmed for the test
  QString password;
  QString confirmation;
  bool agreedToTerms = false;
  bool hasCaptchaToken = false;
};
// The first check that fails, in this order; none when the form may be sent.
enum class SignUpBlock { none, busy, email, passwordLength, confirmation, terms, captcha };
SignUpBlock signUpBlock(const SignUpForm& form);
inline bool canSubmit(const SignUpForm& form) { return signUpBlock(form) == SignUpBlock::none; }
// The organisation as sent: trimmed, or nothing when blank.
std::optional<std::string> organizationToSend(const QString& typed);

// "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$" in either
// letter case, without trimming.
bool looksLikeUuid(const std::string& text);

// The fields of a device-registration reply: those of its "data" member when
// that is an object, else of the reply. `deviceIdText` is `device_id`, else
// `id`, as text (a number shows its digits); `deviceId` is set only when
// that text is a UUID.
struct RegistrationReply {
  std::optional<std::string> deviceIdText;
  std::optional<std::string> deviceId;
  std::optional<std::string> deviceKey;
  bool reused = false;
  std::vector<std::string> keys;  // the names of the object read, in order
};
RegistrationReply readRegistrationReply(const Json& reply);

// The automatic path's key: the reply's, else the stored one, else "adopted".
std::string autoRegistrationKey(const RegistrationReply& reply, const std::optional<std::string>& storedKey);
// The manual path's key: the reply's, else "key-<epoch ms>".
std::string manualRegistrationKey(const RegistrationReply& reply, std::int64_t nowMs);
// "register-device returned an invalid device_id: "<id>". Response keys: a, b".
std::string invalidDeviceIdMessage(const RegistrationReply& reply);
inline constexpr const char* kNoDeviceIdMessage = "register-device returned no device id";

// The texts of the account pages.
namespace texts {
inline const QString needEmailAndPassword = QStringLiteral("Please enter email and password");
inline const QString needCaptcha = QStringLiteral("Please complete the security check before continuing.");
inline const QString captchaFailed = QStringLiteral("Security check failed. Please try again.");
inline const QString pickRegion =
    QStringLiteral("Please choose a data region to finish setting up your account.");
inline const QString invalidResetEmail = QStringLiteral("Please enter a valid email.");
inline const QString sessionExpired = QStringLiteral("Your session has expired. Please sign in again to continue.");
inline const QString accountCreated =
    QStringLiteral("Account created. Please sign in to continue setting up this device.");
inline const QString passphraseHint =
    QStringLiteral("At least 12 characters. Do not lose this — we cannot recover it.");
}  // namespace texts

}  // namespace corvane::ui
